// velbo's UDP relay, measured from a client's side, each figure beside its
// ceiling (the same client straight to the same server, no velbo) measured in
// the same run:
// - datagrams per second with 32 in flight, and the round-trip latency of one
//   datagram at a time, to a UDP echo: direct, and through the test node for
//   each cipher;
// - DNS answers per second that velbo serves from its cache, beside the echo
//   answering the same queries;
// - of 1000 datagrams to the echo, how many replies come back when they are
//   sent back to back (a burst) and when each waits for the last one's reply
//   (paced), direct and through the test node, and how many of them the
//   kernel dropped at velbo's own sockets for want of room. The benchmark's
//   own sockets get room for any burst, so that only velbo's, and the node's,
//   can lose one.
// velbo and the node run as child processes, in a network namespace of the
// benchmark's own when one can be made.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dns_wire_builder.h"
#include "key_encoder.h"
#include "net_namespace.h"
#include "smoke.h"
#include "socks5_udp.h"
#include "subprocess.h"

namespace {

using clock_type = std::chrono::steady_clock;
using socks5::bytes;

constexpr const char* kKey = "bench key";
constexpr size_t kPayload = 512;
constexpr int kWindow = 32;
double rate_seconds() { return bench_smoke::pick(1.0, 0.05); }
int pings() { return bench_smoke::pick(2000, 20); }
constexpr auto kLossWait = std::chrono::milliseconds(200);
int burst_size() { return bench_smoke::pick(1000, 20); }
constexpr auto kPacedLimit = std::chrono::seconds(10);
constexpr int kRoomyBuffer = 32 << 20;

bool in_namespace = false;

// Room for any burst in a socket of the benchmark's own: forced past the
// system's limit where the namespace lets us, else as much as it allows.
void give_room(int fd) {
    const int size = kRoomyBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// A bound UDP socket on 127.0.0.1 (port 0: any); its port via port_of.
int bound_udp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

uint16_t free_port() {
    const int fd = bound_udp(0);
    const uint16_t p = port_of(fd);
    close(fd);
    return p;
}

// Serves on a thread for the life of the process: echoes every datagram, or
// answers it as a DNS server holding one A record.
class udp_server {
public:
    explicit udp_server(uint16_t port, bool dns) : fd_(bound_udp(port)) {
        give_room(fd_);
        std::thread([fd = fd_, dns] {
            std::vector<uint8_t> buf(65536);
            for (;;) {
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) return;
                if (!dns || n < 12) {
                    sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
                    continue;
                }
                bytes answer = dns_wire_builder().raw({buf[0], buf[1], 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0})
                                   .question("cached.bench", 1).raw({0xC0, 0x0C})
                                   .rr_body(1, 3600, ipv4_bytes("10.1.2.3")).bytes();
                sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }).detach();
    }
    uint16_t port() const { return port_of(fd_); }

private:
    int fd_;
};

udp_server& echo() {
    static udp_server s(0, false);
    return s;
}

bool wait_accepting(uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// What the client sends and reads: raw datagrams to the server, or SOCKS5
// UDP datagrams through velbo's relay.
class path {
public:
    virtual ~path() = default;
    virtual bool send(const bytes& payload) = 0;
    virtual bool receive(std::chrono::milliseconds wait) = 0;
};

class straight_path : public path {
public:
    explicit straight_path(uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        give_room(fd_);
    }
    ~straight_path() override { close(fd_); }
    bool send(const bytes& payload) override { return ::send(fd_, payload.data(), payload.size(), 0) > 0; }
    bool receive(std::chrono::milliseconds wait) override {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
        uint8_t buf[4096];
        return recv(fd_, buf, sizeof buf, 0) > 0;
    }

private:
    int fd_;
};

class velbo_path : public path {
public:
    velbo_path(uint16_t velbo_port, std::string host, uint16_t port) : host_(std::move(host)), port_(port) {
        control_ = tcp_stream::connect("127.0.0.1", velbo_port, std::chrono::seconds(5));
        if (!control_) return;
        std::string error;
        const auto relay = socks5::udp_associate(*control_, {}, std::chrono::seconds(5), &error);
        if (relay) endpoint_ = socks5::udp_endpoint::open(relay->first, relay->second);
        if (endpoint_) give_room(endpoint_->fd());
    }
    bool ok() const { return endpoint_.has_value(); }
    bool send(const bytes& payload) override { return endpoint_->send(socks5::udp_datagram(host_, port_, payload)); }
    bool receive(std::chrono::milliseconds wait) override { return endpoint_->receive(wait).has_value(); }

private:
    std::string host_;
    uint16_t port_;
    std::optional<tcp_stream> control_;
    std::optional<socks5::udp_endpoint> endpoint_;
};

// Replies per second with kWindow datagrams in flight; a window that goes
// quiet (a datagram lost) is refilled.
double rate(path& p, const bytes& payload) {
    int in_flight = 0;
    uint64_t replies = 0;
    const auto start = clock_type::now();
    const auto end = start + std::chrono::duration<double>(rate_seconds());
    while (clock_type::now() < end) {
        while (in_flight < kWindow && p.send(payload)) ++in_flight;
        if (p.receive(kLossWait)) {
            --in_flight;
            ++replies;
        } else {
            in_flight = 0;
        }
    }
    return static_cast<double>(replies) / std::chrono::duration<double>(clock_type::now() - start).count();
}

// Median round trip in microseconds, one datagram at a time (after the
// replies still on their way from an earlier measurement).
double round_trip_us(path& p, const bytes& payload) {
    while (p.receive(std::chrono::milliseconds(50))) {
    }
    std::vector<double> times;
    for (int i = 0; i < pings(); ++i) {
        const auto t0 = clock_type::now();
        if (!p.send(payload) || !p.receive(kLossWait)) continue;
        times.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    if (times.empty()) return 0;
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
    return times[times.size() / 2];
}

// Of burst_size() datagrams, how many replies came: sent back to back, or paced
// (each after the reply to the one before, or its loss; a path that loses
// them all gives up after kPacedLimit, counting the rest as lost).
int delivered(path& p, const bytes& payload, bool paced) {
    while (p.receive(std::chrono::milliseconds(50))) {
    }
    int replies = 0;
    if (paced) {
        const auto give_up = clock_type::now() + kPacedLimit;
        for (int i = 0; i < burst_size() && clock_type::now() < give_up; ++i)
            replies += p.send(payload) && p.receive(kLossWait) ? 1 : 0;
        return replies;
    }
    for (int i = 0; i < burst_size(); ++i) p.send(payload);
    while (replies < burst_size() && p.receive(kLossWait)) ++replies;
    return replies;
}

// Datagrams the kernel dropped at the process's UDP sockets for want of room
// (the last column of /proc/net/udp and udp6, for the sockets among its
// descriptors).
uint64_t udp_drops_of(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fds.c_str())) {
        while (const dirent* e = readdir(d)) {
            char target[64] = {};
            const std::string link = fds + "/" + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 && strncmp(target, "socket:[", 8) == 0)
                inodes.insert(std::string(target + 8, strcspn(target + 8, "]")));
        }
        closedir(d);
    }
    uint64_t drops = 0;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            if (f.size() > 10 && inodes.count(f[9])) drops += std::stoull(f.back());
        }
    }
    return drops;
}

struct velbo_setup {
    std::unique_ptr<subprocess> node;
    std::unique_ptr<subprocess> velbo;
    uint16_t port = 0;
};

// velbo (and the node for a cipher): names through the node, addresses direct.
velbo_setup start(const std::string& method) {
    velbo_setup s;
    s.port = free_port();
    const uint16_t node_port = free_port();
    std::vector<std::string> velbo_args = {VELBO_BINARY, "-s", "127.0.0.1", "-p", std::to_string(node_port),
                                           "-b", "127.0.0.1", "-l", std::to_string(s.port), "-m", method,
                                           "--obfs", "none", "--ip-acl-mode", "1", "--host-acl-mode", "1",
                                           "--max-duration", "0"};
    if (method != "none") {
        velbo_args.insert(velbo_args.end(), {"-k", encode_velbo_key(kKey)});
        s.node = std::make_unique<subprocess>(
            std::vector<std::string>{TEST_NODE_BINARY, "--listen", "127.0.0.1:" + std::to_string(node_port), "--cipher",
                                     method, "--key", kKey, "--obfs", "none", "--map", "echo.bench=127.0.0.1"},
            child_output::discard);
        if (!wait_accepting(node_port)) return {};
    }
    s.velbo = std::make_unique<subprocess>(velbo_args, child_output::discard);
    if (!wait_accepting(s.port)) return {};
    return s;
}

struct figure {
    double velbo = 0;
    double ceiling = 0;
};
std::map<std::string, std::vector<figure>> figures;

void record(benchmark::State& state, const std::string& name, double velbo, double ceiling) {
    figures[name].push_back({velbo, ceiling});
    state.counters["velbo"] = velbo;
    state.counters["ceiling"] = ceiling;
    state.counters["ratio"] = ceiling > 0 ? velbo / ceiling : 0;
}

void BM_Echo(benchmark::State& state, const std::string& method) {
    const velbo_setup v = start(method);
    if (!v.velbo) return state.SkipWithError("velbo did not start");
    const std::string host = method == "none" ? "127.0.0.1" : "echo.bench";
    const std::string label = method == "none" ? "direct" : method;
    const bytes payload(kPayload, 'u');
    for (auto _ : state) {
        velbo_path through(v.port, host, echo().port());
        straight_path straight(echo().port());
        if (!through.ok()) return state.SkipWithError("UDP ASSOCIATE failed");
        record(state, "datagrams/s " + label, rate(through, payload), rate(straight, payload));
        // Lower is better for latency: the ratio is the ceiling's time over velbo's.
        const double rtt = round_trip_us(through, payload), ceiling_rtt = round_trip_us(straight, payload);
        figures["round trip us " + label].push_back({rtt, ceiling_rtt});
    }
}

struct burst_figures {
    std::vector<double> paced_lost, burst_lost, ceiling_burst_lost, velbo_drops, node_drops;
};
std::map<std::string, burst_figures> bursts;

void BM_BurstLoss(benchmark::State& state, const std::string& method, size_t size) {
    const velbo_setup v = start(method);
    if (!v.velbo) return state.SkipWithError("velbo did not start");
    const std::string host = method == "none" ? "127.0.0.1" : "echo.bench";
    const std::string label = (method == "none" ? "direct" : "via node") + std::string(", ") + std::to_string(size) + " B";
    const bytes payload(size, 'b');
    for (auto _ : state) {
        velbo_path through(v.port, host, echo().port());
        straight_path straight(echo().port());
        if (!through.ok()) return state.SkipWithError("UDP ASSOCIATE failed");
        const int paced = delivered(through, payload, true);
        const uint64_t drops_before = udp_drops_of(v.velbo->pid());
        const uint64_t node_before = v.node ? udp_drops_of(v.node->pid()) : 0;
        const int burst = delivered(through, payload, false);
        const uint64_t drops = udp_drops_of(v.velbo->pid()) - drops_before;
        const uint64_t node_drops = v.node ? udp_drops_of(v.node->pid()) - node_before : 0;
        const int ceiling = delivered(straight, payload, false);
        const std::string of = " delivered of " + std::to_string(burst_size()) + " ";
        record(state, "burst" + of + label, burst, ceiling);
        figures["paced" + of + label].push_back({static_cast<double>(paced), static_cast<double>(burst_size())});
        burst_figures& b = bursts[label];
        b.paced_lost.push_back(burst_size() - paced);
        b.burst_lost.push_back(burst_size() - burst);
        b.ceiling_burst_lost.push_back(burst_size() - ceiling);
        b.velbo_drops.push_back(static_cast<double>(drops));
        b.node_drops.push_back(static_cast<double>(node_drops));
        state.counters["velbo socket drops"] = static_cast<double>(drops);
    }
}

void BM_CachedDns(benchmark::State& state) {
    static udp_server dns(in_namespace ? 53 : 0, true);
    if (!in_namespace) return state.SkipWithError("needs a network namespace for a DNS server on port 53");
    const velbo_setup v = start("none");
    if (!v.velbo) return state.SkipWithError("velbo did not start");
    const bytes query = dns_query_message(0x1234, "cached.bench", 1).bytes();
    for (auto _ : state) {
        velbo_path through(v.port, "127.0.0.1", 53);
        straight_path straight(echo().port());
        if (!through.ok()) return state.SkipWithError("UDP ASSOCIATE failed");
        through.send(query);  // the first answer comes from the server and fills the cache
        through.receive(std::chrono::seconds(2));
        record(state, "cached DNS answers/s", rate(through, query), rate(straight, query));
    }
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void print_summary() {
    printf("\nMedians over repetitions; the ceiling is the client straight to the server, no velbo.\n");
    printf("%-44s %12s %12s %7s\n", "figure", "velbo", "ceiling", "ratio");
    for (const auto& [name, runs] : figures) {
        std::vector<double> v, c, r;
        const bool time = name.rfind("round trip", 0) == 0;
        for (const figure& f : runs) {
            v.push_back(f.velbo);
            c.push_back(f.ceiling);
            if (f.velbo > 0 && f.ceiling > 0) r.push_back(time ? f.ceiling / f.velbo : f.velbo / f.ceiling);
        }
        printf("%-44s %12.1f %12.1f %7.2f\n", name.c_str(), median_of(v), median_of(c), median_of(r));
    }
    printf("(for round trips the ratio is ceiling time / velbo time: 1 is as fast as no velbo)\n");
    if (bursts.empty()) return;
    int rmem_max = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
    printf("\nOf %d datagrams, lost (medians): paced, in a burst, the ceiling's burst; of the burst, dropped for\n"
           "want of room at velbo's own sockets and at the test node's (the system's largest socket receive\n"
           "buffer: %d bytes, doubled by Linux)\n",
           burst_size(), rmem_max);
    printf("%-20s %8s %8s %8s %12s %12s\n", "path", "paced", "burst", "ceiling", "velbo drops", "node drops");
    for (const auto& [label, b] : bursts)
        printf("%-20s %8.0f %8.0f %8.0f %12.0f %12.0f\n", label.c_str(), median_of(b.paced_lost),
               median_of(b.burst_lost), median_of(b.ceiling_burst_lost), median_of(b.velbo_drops),
               median_of(b.node_drops));
}

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    in_namespace = enter_private_network_namespace(&why);
    bench_smoke::take_flag(argc, argv);
    echo();
    for (const std::string method : {"none", "salsa20", "xchacha20-ietf-poly1305"})
        benchmark::RegisterBenchmark(("udp/echo/" + method).c_str(), BM_Echo, method)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("udp/cached_dns", BM_CachedDns)->Iterations(1)->UseRealTime();
    for (const std::string method : {"none", "salsa20"})
        for (const size_t size : {kPayload, size_t{1400}})
            benchmark::RegisterBenchmark(("udp/burst/" + method + "/" + std::to_string(size)).c_str(), BM_BurstLoss,
                                         method, size)
                ->Iterations(1)
                ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    benchmark::Shutdown();
    return 0;
}
