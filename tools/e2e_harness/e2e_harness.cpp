#include "e2e_harness.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "net_namespace.h"
#include "tcp_stream.h"

namespace e2e {

namespace {
using clock_type = std::chrono::steady_clock;
}  // namespace

std::string find_program(const std::string& name) {
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return name;
}

bool add_loopback_address(const std::string& ipv4) {
    subprocess ip({find_program("ip"), "addr", "add", ipv4 + "/32", "dev", "lo"});
    return ip.wait(std::chrono::seconds(10)) == 0;
}

bool wait_until_accepting(const std::string& host, uint16_t port, milliseconds deadline) {
    const auto until = clock_type::now() + deadline;
    while (clock_type::now() < until) {
        if (tcp_stream::connect(host, port, milliseconds(500))) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

service::service(std::vector<std::string> argv) : name_(argv.at(0)), process_(argv), pid_(process_.pid()) {
    reader_ = std::thread([this] {
        while (!done_) {
            {
                std::lock_guard lock(mutex_);
                process_.out();
                process_.err();
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
}

service::~service() {
    done_ = true;
    reader_.join();
}

std::string service::out() {
    std::lock_guard lock(mutex_);
    return process_.out();
}

std::string service::err() {
    std::lock_guard lock(mutex_);
    return process_.err();
}

std::optional<uint16_t> service::wait_for_port(milliseconds deadline) {
    const auto until = clock_type::now() + deadline;
    while (true) {
        const auto listening = events("listen");
        if (!listening.empty()) {
            const auto port = listening.front().get("port");
            if (port) return port_ = static_cast<uint16_t>(std::stoul(*port));
        }
        if (clock_type::now() >= until) return std::nullopt;
        {
            std::lock_guard lock(mutex_);
            if (process_.wait(milliseconds(0))) return std::nullopt;  // it exited
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

std::vector<event_line> service::events(std::string_view event) { return event_lines(out(), event); }

std::vector<event_line> service::wait_for_events(std::string_view event, size_t count, milliseconds deadline) {
    const auto until = clock_type::now() + deadline;
    while (true) {
        auto found = events(event);
        if (found.size() >= count || clock_type::now() >= until) return found;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

std::optional<int> service::wait(milliseconds deadline) {
    std::lock_guard lock(mutex_);
    return process_.wait(deadline);
}

std::optional<int> service::stop(milliseconds deadline) {
    std::lock_guard lock(mutex_);
    process_.signal(SIGTERM);
    return process_.wait(deadline);
}

void service::signal(int signo) {
    std::lock_guard lock(mutex_);
    process_.signal(signo);
}

bool service::kill(milliseconds deadline) {
    std::lock_guard lock(mutex_);
    process_.signal(SIGKILL);
    killed_ = process_.wait(deadline) == -SIGKILL;
    return killed_;
}

std::vector<std::string> node_settings::args() const {
    std::vector<std::string> out = {test_node_binary(), "--listen", listen, "--cipher", cipher, "--obfs", obfs};
    if (!key.empty()) out.insert(out.end(), {"--key", key});
    if (user) out.insert(out.end(), {"--user", *user});
    if (password) out.insert(out.end(), {"--password", *password});
    for (const auto& [name, address] : names) out.insert(out.end(), {"--map", name + "=" + address});
    return out;
}

curl_result curl(std::vector<std::string> args) {
    args.insert(args.begin(), {find_program("curl"), "-sS", "--max-time", "60"});
    subprocess p(args);
    curl_result r;
    r.status = p.wait(milliseconds(90000));
    r.body = p.out();
    r.err = p.err();
    return r;
}

std::string url(const std::string& host, uint16_t port, const std::string& path) {
    return "http://" + host + ":" + std::to_string(port) + path;
}

std::string test_node_binary() { return PELORIN_TEST_NODE_BINARY; }
std::string origin_binary() { return PELORIN_ORIGIN_BINARY; }

void network_test::SetUp() {
    // Once per process; every child started later shares the namespace.
    static std::string refusal;
    static const bool inside = enter_private_network_namespace(&refusal);
    // On a CI machine a namespace must be possible: a skip there would hide every test.
    if (!inside && getenv("CI")) FAIL() << "no private network namespace: " << refusal;
    if (!inside) GTEST_SKIP() << "no private network namespace: " << refusal;
}

void network_test::TearDown() {
    for (auto& s : services_) {
        const auto status = s->killed() ? 0 : s->stop();
        EXPECT_EQ(status, 0) << s->name() << " did not stop cleanly; its stderr:\n" << s->err();
        EXPECT_EQ(s->err().find("Sanitizer"), std::string::npos) << s->name() << ":\n" << s->err();
    }
    services_.clear();
}

service& network_test::start(std::vector<std::string> argv, bool announces_port) {
    auto s = std::make_unique<service>(std::move(argv));
    if (announces_port && !s->wait_for_port(kWait)) ADD_FAILURE() << s->name() << " announced no port; its stderr:\n" << s->err();
    services_.push_back(std::move(s));
    return *services_.back();
}

service& network_test::start_node(const node_settings& settings) { return start(settings.args()); }

service& network_test::start_origin() { return start({origin_binary(), "--listen", "[::]:0"}); }

}  // namespace e2e
