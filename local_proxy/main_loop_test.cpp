/*
 * Runs the whole program inside the test process and checks its return codes, log lines and global
 * state. A background_run starts the loop on its own thread from a run_args command line and waits
 * for on_ready, which hands the first TCP listener's descriptor over through a promise; stop()
 * then asks for the end and collects the loop's result. Starts that are expected to fail are
 * called directly on the test's thread. The tests share the global options, cipher and DNS state
 * as well as port 11500, so one run must have ended before the next can start.
 */
#include "main_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <regex>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_cache.h"
#include "dns/dns_resolver.h"
#include "crypto/cipher_suite.h"
#include "crypto/key_derivation.h"
#include "key_encoder.h"
#include "options.h"
#include "private_network_test_env.h"

namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Tests overwrite values by position: 2 is the node's host, 4 its port, 6 the local addresses and
// 10 the method. New default options therefore belong at the end, or these indexes shift.
struct run_args {
    std::vector<std::string> args{"velbo", "-s", "127.0.0.1", "-p", "8388", "-b", "127.0.0.1", "-l", "11500", "-m", "none"};
    // The pointers lead into the strings of `args`, so the result is valid only while `args` is
    // neither changed nor destroyed. The closing null is not an argument, which is why callers
    // pass size() - 1: the 11 default strings give 12 entries and an argc of 11.
    std::vector<char*> argv() {
        std::vector<char*> v;
        for (auto& a : args) v.push_back(a.data());
        v.push_back(nullptr);
        return v;
    }
};

// Written on the loop's thread and read on the test's thread. The plain ints need no lock because
// they are set before the promise and read after its future is ready. A value still at -1 means
// the callback never got that far.
struct ready_state {
    std::promise<int> listen_fd;
    int resolver_up = -1;
    int cache_answers = -1;  // a name added just before the loop runs
};

void on_ready(const int* fd, void* user) {
    auto* st = static_cast<ready_state*>(user);
    st->resolver_up = vq_udns_ready();
    dns_cache_add_a("ready.example", htonl(0x0A000001), 60);
    dns_lookup_result r;
    st->cache_answers = dns_cache_lookup("ready.example", 1, &r);
    // Must stay the last step: it wakes the test's thread, which may then read the other fields.
    st->listen_fd.set_value(*fd);
}

// Runs the loop on its own thread; returns once it is ready.
struct background_run {
    run_args a;
    // Member order matters here. `argv` points into `a`, so `a` comes first. `result` comes after
    // everything the thread uses: it is destroyed before them, and the future of std::async waits
    // in its destructor for the thread to finish.
    std::vector<char*> argv = a.argv();
    ready_state ready;
    std::future<int> result;
    // Stays -2 when the callback did not come in time, which keeps that case apart from the -1 of
    // a run without a TCP listener.
    int listen_fd = -2;

    background_run() : background_run(run_args{}) {}
    // The thread holds `this` and pointers into the object, so a background_run must stay where it
    // was built.
    explicit background_run(run_args args) : a(std::move(args)) {
        auto ready_future = ready.listen_fd.get_future();
        result = std::async(std::launch::async, [this] {
            return vq_local_main_loop(static_cast<int>(argv.size() - 1), argv.data(), on_ready, &ready);
        });
        // A start-up that fails never reaches the callback, so this waits the full ten seconds and
        // leaves -2; tests check listen_fd first to notice it.
        if (ready_future.wait_for(10s) == std::future_status::ready) listen_fd = ready_future.get();
    }
    // Call it once per run, since get() uses up the future. The -999 lies outside the loop's own
    // codes and means that the loop did not end within ten seconds of the request.
    int stop() {
        request_loop_stop();
        if (result.wait_for(10s) != std::future_status::ready) return -999;
        return result.get();
    }
};

TEST(MainLoop, RequestStopFromAnotherThreadEndsTheRun) {
    background_run run;
    ASSERT_GE(run.listen_fd, 0);  // the first TCP listener
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // The descriptor still belongs to the running loop; the test only asks for its address and
    // must not close it.
    ASSERT_EQ(getsockname(run.listen_fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(ntohs(bound.sin_port), 11500);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(run.stop(), 0);
}

TEST(MainLoop, DnsCacheAndResolverLiveForTheRun) {
    background_run run;
    ASSERT_NE(run.listen_fd, -2);
    EXPECT_EQ(run.ready.resolver_up, 1);
    EXPECT_EQ(run.ready.cache_answers, 1);
    EXPECT_EQ(run.stop(), 0);
    // The result is ready only after the loop function has returned, so teardown is complete and
    // the globals can be read from this thread.
    EXPECT_EQ(vq_udns_ready(), 0);
    dns_lookup_result r;
    EXPECT_EQ(dns_cache_lookup("ready.example", 1, &r), 0);
}

TEST(MainLoop, SecondCallWhileRunningIsRefused) {
    background_run run;
    ASSERT_NE(run.listen_fd, -2);
    run_args other;
    // A port unlike the running one, so that options parsed before the duplicate check would show
    // up in g_options below.
    other.args[4] = "9999";
    // Built after the edit, because changing a string or growing the vector can move the
    // characters that the pointers lead to.
    auto argv = other.argv();
    CaptureStderr();
    EXPECT_EQ(vq_local_main_loop(static_cast<int>(argv.size() - 1), argv.data(), nullptr, nullptr), -100);
    const std::string log = GetCapturedStderr();
    // The prefix and the message are searched separately because a source line number stands
    // between them and changes with edits.
    EXPECT_NE(log.find(" WARN  [vq_local_main_loop:"), std::string::npos) << log;
    EXPECT_NE(log.find("vq_local_main_loop already active, ignore duplicate call\r\n"), std::string::npos) << log;
    EXPECT_EQ(g_options.server_port_number, 8388);  // the running set is untouched
    EXPECT_EQ(run.stop(), 0);
}

TEST(MainLoop, TwoRunsInARowAndStateIsReset) {
    for (int i = 0; i < 2; ++i) {
        background_run run;
        ASSERT_NE(run.listen_fd, -2) << "run " << i;
        EXPECT_EQ(g_options.local_addrs.size(), 1u);  // -b appends, so a stale list would grow
        EXPECT_EQ(run.stop(), 0) << "run " << i;
        // Checked after stop() and before the next start, so it is teardown that must clear the
        // options, not the next parse.
        EXPECT_FALSE(g_options.server_host.has_value());
    }
}

// A stop asked for while nothing runs is not kept for the next run: that run
// answers a client, and ends only when asked again.
TEST(MainLoop, StopWithNoRunDoesNothing) {
    request_loop_stop();
    background_run run;
    ASSERT_GE(run.listen_fd, 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(11500);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Bounds the wait for the reply: if the loop had already ended, recv gives up after ten
    // seconds instead of hanging the test.
    const timeval limit{10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // SOCKS5 version 5, one method offered, method 0 (no authentication). The expected answer 5, 0
    // accepts that method.
    const char greeting[] = {5, 1, 0};
    ASSERT_EQ(send(client, greeting, sizeof greeting, MSG_NOSIGNAL), 3);
    char reply[2] = {};
    // MSG_WAITALL because TCP may deliver the two bytes separately.
    EXPECT_EQ(recv(client, reply, sizeof reply, MSG_WAITALL), 2);
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(reply[1], 0);
    close(client);
    // A wait of zero only polls, so `timeout` here means that the loop is still running.
    EXPECT_EQ(run.result.wait_for(0s), std::future_status::timeout) << "the run ended by itself";
    EXPECT_EQ(run.stop(), 0);
}

TEST(MainLoop, UndecodableKeyFailsWithMinusFour) {
    run_args a;
    // A real cipher takes the place of "none", so that the start depends on the key given with -k.
    a.args[10] = "salsa20";
    a.args.insert(a.args.end(), {"-k", "zz"});
    auto argv = a.argv();
    CaptureStderr();
    // The failure comes before the loop would start, so the call returns on this thread and needs
    // neither a callback nor a stop request.
    EXPECT_EQ(vq_local_main_loop(static_cast<int>(argv.size() - 1), argv.data(), nullptr, nullptr), -4);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("decoded vq_key is NULL!\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("init_crypto_runtime failed: r=-4\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" ERROR [vq_local_main_loop:"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"( ERROR \[vq_local_main_loop:[0-9]+\] CLEANUP::r=-4 error=)"))) << log;
    // The guard was released: a good run starts again.
    background_run run;
    EXPECT_EQ(run.stop(), 0);
}

TEST(MainLoop, EachCipherStartsWithAGoodKeyAndIsFreedAtTeardown) {
    for (const char* method : {"salsa20", "xchacha20-ietf-poly1305"}) {
        run_args a;
        a.args[10] = method;
        a.args.insert(a.args.end(), {"-k", encode_velbo_key("node secret")});
        background_run run(a);
        ASSERT_NE(run.listen_fd, -2) << method;
        ASSERT_NE(g_crypto, nullptr) << method;
        uint8_t key[32];
        derive_key_md5("node secret", key, sizeof key);
        // The expected key is derived from the plain text "node secret", while -k carried its
        // encoded form. They match only if start-up decodes the option before deriving the 32
        // bytes.
        EXPECT_EQ(memcmp(g_crypto->params->key, key, sizeof key), 0) << method;
        EXPECT_EQ(run.stop(), 0) << method;
        EXPECT_EQ(g_crypto, nullptr) << method;
    }
    background_run none;  // method "none": no cipher at all
    EXPECT_EQ(g_crypto, nullptr);
    EXPECT_EQ(none.stop(), 0);
}

TEST(MainLoop, UnknownCipherFailsWithMinusFive) {
    run_args a;
    a.args[10] = "aes-256-cfb";
    // The key is a good one, so the start gets past key decoding (-4) and fails at the cipher's
    // name (-5).
    a.args.insert(a.args.end(), {"-k", encode_velbo_key("node secret")});
    auto argv = a.argv();
    CaptureStderr();
    EXPECT_EQ(vq_local_main_loop(static_cast<int>(argv.size() - 1), argv.data(), nullptr, nullptr), -5);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(" WARN  [crypto_init:"), std::string::npos) << log;
    EXPECT_NE(log.find("invalid cipher name: aes-256-cfb\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" ERROR [init_crypto_runtime:"), std::string::npos) << log;
    EXPECT_NE(log.find("initialize ciphers[aes-256-cfb] failed!\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("init_crypto_runtime failed: r=-5\r\n"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"( ERROR \[vq_local_main_loop:[0-9]+\] CLEANUP::r=-5 error=)"))) << log;
    EXPECT_EQ(g_crypto, nullptr);
}

// True when a SOCKS5 greeting to ip:11500 is answered.
bool greets(const char* ip, int family) {
    const int fd = socket(family, SOCK_STREAM, 0);
    // sockaddr_storage has room for either family; `len` carries the size of the address really
    // filled in, which connect needs.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(11500);
        inet_pton(AF_INET, ip, &in->sin_addr);
        len = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(11500);
        inet_pton(AF_INET6, ip, &in6->sin6_addr);
        len = sizeof *in6;
    }
    const timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char reply[2] = {};
    // Each step runs only if the one before succeeded, so a refused connection gives false at
    // once. The length 3 is written out because the greeting ends in a zero byte that a string
    // function would take for the end.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && send(fd, "\x05\x01\x00", 3, 0) == 3 &&
                    recv(fd, reply, 2, MSG_WAITALL) == 2 && reply[0] == 5 && reply[1] == 0;
    close(fd);
    return ok;
}

TEST(MainLoop, AListenerForEveryLocalAddress) {
    run_args a;
    // on_ready gets only the first listener's descriptor, so the second address can be proved only
    // by connecting to it.
    a.args[6] = "127.0.0.1,::1";
    background_run run(a);
    ASSERT_GE(run.listen_fd, 0);
    EXPECT_TRUE(greets("127.0.0.1", AF_INET));
    EXPECT_TRUE(greets("::1", AF_INET6));
    EXPECT_EQ(run.stop(), 0);
    EXPECT_FALSE(greets("127.0.0.1", AF_INET));  // closed at teardown
}

TEST(MainLoop, ListenerThatCannotComeUpFailsWithMinusTen) {
    struct Case {
        const char* name;
        int arg;
        const char* value;
        const char* reason;
    } cases[] = {
        {"address not on this host", 6, "127.0.0.1,192.0.2.1", "init_tcpproxy_event failed[Cannot assign requested address] r=-1\r\n"},
        {"node name that does not resolve", 2, "node.invalid", "init_tcpproxy_event failed["},
    };
    for (const auto& c : cases) {
        run_args a;
        a.args[c.arg] = c.value;
        auto argv = a.argv();
        CaptureStderr();
        EXPECT_EQ(vq_local_main_loop(static_cast<int>(argv.size() - 1), argv.data(), nullptr, nullptr), -10) << c.name;
        const std::string log = GetCapturedStderr();
        EXPECT_NE(log.find(" ERROR [init_tcp_runtime:"), std::string::npos) << c.name << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << c.name << log;
        EXPECT_NE(log.find("init_tcp_runtime failed: r=-10\r\n"), std::string::npos) << c.name << log;
        EXPECT_TRUE(std::regex_search(log, std::regex(R"( ERROR \[vq_local_main_loop:[0-9]+\] CLEANUP::r=-10 error=)")))
            << c.name << log;
    }
    background_run run;  // the first address's listener was released
    EXPECT_GE(run.listen_fd, 0);
    EXPECT_EQ(run.stop(), 0);
}

// Binds UDP ip:11500 so that velbo's UDP listener there cannot come up.
int take_udp_port(const char* ip) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(11500);
    inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The caller owns the descriptor, and the port stays taken until it is closed.
    return fd;
}

TEST(MainLoop, UdpListenersComeUpUnlessEveryOneFails) {
    const int taken = take_udp_port("127.0.0.1");
    {
        run_args a;
        a.args[6] = "127.0.0.1,127.0.0.2";
        // Capture starts before the thread does and is read after stop(), so messages from both
        // start-up and teardown are in the log.
        CaptureStderr();
        background_run run(a);  // one UDP listener is enough
        EXPECT_GE(run.listen_fd, 0);
        EXPECT_EQ(run.stop(), 0);
        const std::string log = GetCapturedStderr();
        EXPECT_NE(log.find("create_udp_server_socket failed host=127.0.0.1 port=11500\r\n"), std::string::npos) << log;
    }
    run_args a;
    auto argv = a.argv();
    CaptureStderr();
    EXPECT_EQ(vq_local_main_loop(static_cast<int>(argv.size() - 1), argv.data(), nullptr, nullptr), -11);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(" ERROR [init_udp_runtime:"), std::string::npos) << log;
    EXPECT_NE(log.find("init_udp_runtime: no UDP listener\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("CLEANUP::r=-11 error="), std::string::npos) << log;
    // Must come before the last run, which uses the same single address and would otherwise fail
    // in the same way.
    close(taken);
    background_run run;  // every TCP listener of the failed start was released
    EXPECT_GE(run.listen_fd, 0);
    EXPECT_EQ(run.stop(), 0);
}

TEST(MainLoop, SetNofile) {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(set_nofile(0), -6);
    EXPECT_EQ(set_nofile(-3), -6);
    EXPECT_EQ(set_nofile(1024), 0);
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    // Both limits are read back because set_nofile sets the soft and the hard one to the same
    // number.
    EXPECT_EQ(now.rlim_cur, 1024u);
    EXPECT_EQ(now.rlim_max, 1024u);
    // Above the kernel's ceiling setrlimit answers EPERM (or EINVAL): never 0.
    const int r = set_nofile(1 << 30);
    EXPECT_TRUE(r == -7 || r == -8) << r;
}

TEST(MainLoop, DaemonOnlyWarns) {
    CaptureStderr();
    xdaemon();
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(" WARN  [xdaemon:"), std::string::npos);
    EXPECT_NE(log.find("daemon (-d) is not supported on this platform\r\n"), std::string::npos);
}

}  // namespace
