// The front end and direct relay over loopback: velbo's run function on a
// thread, real sockets, servers on private addresses (which always go direct).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "acl/ip_acl.h"
#include "dns/dns_cache.h"
#include "dns/dns_resolver.h"
#include "dns_responder.h"
#include "dns_wire_builder.h"
#include "private_network_test_env.h"
#include "relay_test_support.h"

namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr uint16_t kOriginPort = 7000;

// An HTTP origin: answers every request head it reads with "ok" (keep-alive)
// and keeps every byte it was sent.
class recording_origin {
public:
    recording_origin(const std::string& ip, uint16_t port)
        : server_(ip, port, [this](int fd) { serve(fd); }) {}
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    int accepted() const { return server_.accepted(); }

private:
    void serve(int fd) {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            {
                std::lock_guard lock(mutex_);
                received_.append(buf, static_cast<size_t>(n));
            }
            pending.append(buf, static_cast<size_t>(n));
            for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
                pending.erase(0, end + 4);
                if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
            }
        }
    }
    std::mutex mutex_;
    std::string received_;
    test_server server_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// The replies to a greeting without authentication and to a CONNECT.
const std::string kConnectReplies = {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

TEST(TcpRelay, SplitGreetingAndRequestGetOneReplyEach) {
    test_server origin("127.0.0.2", kOriginPort, echo_handler);
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    for (bool with_auth : {false, true}) {
        const int fd = tcp_connect("127.0.0.1", kVelboPort);
        ASSERT_GE(fd, 0);
        const int one = 1;  // each byte goes out at once
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string script = with_auth ? std::string{5, 1, 2} : std::string{5, 2, 0, 2};
        if (with_auth) script += std::string{1, 3, 'a', 'p', 'p', 2, 'p', 'w'};
        script += socks5_connect_ipv4("127.0.0.2", kOriginPort);
        for (char c : script) {  // one byte per read: velbo has read each before the next is sent
            ASSERT_TRUE(send_all(fd, std::string(1, c)));
            ASSERT_TRUE(velbo.sync());
        }
        ASSERT_TRUE(send_all(fd, "ping"));
        std::string want = with_auth ? std::string{5, 2, 1, 0} : std::string{5, 0};
        want += std::string{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        want += "ping";
        EXPECT_EQ(recv_exact(fd, want.size()), want) << with_auth;
        EXPECT_EQ(recv_exact(fd, 1, 200ms), "") << "nothing more: " << with_auth;
        close(fd);
    }
}

TEST(TcpRelay, DataPipelinedAfterTheRequestIsTheFirstData) {
    test_server origin("127.0.0.2", kOriginPort, echo_handler);
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    const int fd = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(send_all(fd, std::string{5, 1, 0} + socks5_connect_ipv4("127.0.0.2", kOriginPort) + "hello"));
    EXPECT_EQ(recv_exact(fd, 17), kConnectReplies + "hello");
    close(fd);
}

TEST(TcpRelay, RefusedGreetingsAndCommands) {
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    struct Case {
        const char* name;
        std::string send;
        std::string reply;
    } cases[] = {
        {"no usable method", {5, 2, 1, static_cast<char>(0x80)}, {5, static_cast<char>(0xFF)}},
        {"bind", std::string{5, 1, 0} + std::string{5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, {5, 0, 5, 7, 0, 1}},
        {"bad address type", std::string{5, 1, 0} + std::string{5, 1, 0, 9, 1, 2, 3, 4, 0, 80}, {5, 0}},
        {"sub-negotiation version", std::string{5, 1, 2} + std::string{2, 1, 'a', 0}, {5, 2}},
        {"http without host", "GET / HTTP/1.1\r\nAccept: x\r\n\r\n", ""},
        {"http head that fills its limit unfinished", "GET / HTTP/1.1\r\nX: " + std::string(32768 - 19, 'x'), ""},
    };
    for (const auto& c : cases) {
        const int fd = tcp_connect("127.0.0.1", kVelboPort);
        ASSERT_TRUE(send_all(fd, c.send)) << c.name;
        EXPECT_EQ(recv_until_close(fd), c.reply) << c.name;
        close(fd);
    }
}

TEST(TcpRelay, UdpAssociateAnswersWithTheLocalAddressAndStaysOpen) {
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    const int fd = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(send_all(fd, std::string{5, 1, 0} + std::string{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(recv_exact(fd, 12), (std::string{5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0x2C, static_cast<char>(0xEC)}));
    EXPECT_EQ(recv_exact(fd, 1, 300ms), "");  // no reply twice, no close
    close(fd);
}

TEST(TcpRelay, HttpConnectTunnelsAndKeepsBytesAfterTheHead) {
    test_server origin("127.0.0.2", kOriginPort, echo_handler);
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    const int fd = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(send_all(fd, "CONNECT 127.0.0.2:7000 HTTP/1.1\r\nhost: 127.0.0.2:7000\r\n\r\nearly"));
    EXPECT_EQ(recv_exact(fd, 21), "HTTP/1.0 200\r\n\r\nearly");
    ASSERT_TRUE(send_all(fd, "later"));
    EXPECT_EQ(recv_exact(fd, 5), "later");
    close(fd);
}

TEST(TcpRelay, PlainRequestsGoUnchangedToTheirHostIpv6Too) {
    recording_origin v4("127.0.0.2", kOriginPort);
    recording_origin v6("::1", kOriginPort);
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    const std::string requests[] = {
        "GET http://127.0.0.2:7000/a HTTP/1.1\r\nHOST: 127.0.0.2:7000\r\n\r\n",
        "GET http://[::1]:7000/b HTTP/1.1\r\nHost: [::1]:7000\r\nAccept: */*\r\n\r\n",
    };
    for (const std::string& request : requests) {
        const int fd = tcp_connect("127.0.0.1", kVelboPort);
        ASSERT_TRUE(send_all(fd, request));
        EXPECT_EQ(recv_exact(fd, kOk.size()), kOk);
        close(fd);
    }
    EXPECT_EQ(v4.received(), requests[0]);
    EXPECT_EQ(v6.received(), requests[1]);
}

TEST(TcpRelay, LaterPlainRequestForAnotherHostEndsTheConnection) {
    recording_origin a("127.0.0.2", kOriginPort);
    recording_origin b("127.0.0.3", kOriginPort);
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    const std::string to_a = "GET /1 HTTP/1.1\r\nHost: 127.0.0.2:7000\r\n\r\n";
    const std::string again_a = "POST /2 HTTP/1.1\r\nHost: 127.0.0.2:7000\r\nContent-Length: 4\r\n\r\nbody";
    const std::string to_b = "GET /3 HTTP/1.1\r\nHost: 127.0.0.3:7000\r\n\r\n";
    const int fd = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(send_all(fd, to_a));
    EXPECT_EQ(recv_exact(fd, kOk.size()), kOk);
    ASSERT_TRUE(send_all(fd, again_a));  // keep-alive to the same host goes on
    EXPECT_EQ(recv_exact(fd, kOk.size()), kOk);
    ASSERT_TRUE(send_all(fd, to_b));
    EXPECT_EQ(recv_until_close(fd), "");
    close(fd);
    EXPECT_EQ(a.received(), to_a + again_a);
    EXPECT_EQ(b.accepted(), 0);
}

TEST(TcpRelay, AddressLiteralNamesAreRoutedAsAddresses) {
    test_server origin("127.0.0.2", kOriginPort, echo_handler);
    stand_in_node node("none", "", false);
    ASSERT_TRUE(node.ok());
    velbo_run velbo({"--host-acl-mode", "1"});  // every name not listed goes through the node
    ASSERT_TRUE(velbo.ready());
    const int fd = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(socks5_open(fd, socks5_connect_name("127.0.0.2", kOriginPort)));
    ASSERT_TRUE(send_all(fd, "direct"));
    EXPECT_EQ(recv_exact(fd, 6), "direct");
    close(fd);
    const int named = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(socks5_open(named, socks5_connect_name("example.com", 80)));
    // Echoed by the node: its refusal is that text alone, not bytes that begin with it.
    const std::string data = "CONNECT_INVALID and more";
    ASSERT_TRUE(send_all(named, data));
    EXPECT_EQ(recv_exact(named, data.size()), data);
    close(named);
    const auto requests = node.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].host, "example.com");
}

TEST(TcpRelay, OwnListenerIsNeverADestination) {
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    stderr_capture log;
    const int fd = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:11500\r\n\r\n"));
    EXPECT_EQ(recv_until_close(fd), "");
    close(fd);
    const int socks = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(send_all(socks, std::string{5, 1, 0} + socks5_connect_name("127.0.0.1", kVelboPort)));
    EXPECT_EQ(recv_until_close(socks)->size(), 12u);
    close(socks);
    EXPECT_TRUE(log.wait_for("direct connect to velbo's own listener refused", 2)) << log.text();
    ASSERT_TRUE(log.settle());
    EXPECT_EQ(log.count("direct connect to velbo's own listener refused"), 2u) << log.text();
}

// The client was told its connection stands: the refusal reaches it as a
// reset, as a refused connection of its own would fail, not as an empty
// stream that ended well.
TEST(TcpRelay, RefusedDirectConnectIsLoggedAndClosed) {
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    CaptureStderr();
    const int fd = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(socks5_open(fd, socks5_connect_ipv4("127.0.0.2", 7999)));  // nothing listens there
    const received_stream got = recv_to_end(fd);
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(got.end, stream_end::reset);
    close(fd);
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"( WARN  \[remote_send_cb:\d+\] tcp connect so_err=111 direct=1 dest=127\.0\.0\.2:7999\r\n)")))
        << log;
}

TEST(TcpRelay, ConnectThatNeverCompletesEndsBothHalvesAfterTenSeconds) {
    // Connects to a listener whose accept queue is full hang.
    test_server full("127.0.0.2", 7010, echo_handler, test_server::accepting::later);
    ASSERT_TRUE(full.ok());
    // Echoes for as long as the test runs: the test server's 10 s limit on a
    // receive would end the connection below while it waits out the other's
    // 10 s connect time-out.
    test_server origin("127.0.0.2", kOriginPort, [](int fd) {
        const timeval no_limit{0, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &no_limit, sizeof no_limit);
        echo_handler(fd);
    });
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    // Connected just before: only connecting is limited in time, so it outlives the other.
    const int connected = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(socks5_open(connected, socks5_connect_ipv4("127.0.0.2", kOriginPort)));
    ASSERT_TRUE(send_all(connected, "a"));
    ASSERT_EQ(recv_exact(connected, 1), "a");
    const int fd = tcp_connect("127.0.0.1", kVelboPort);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(socks5_open(fd, socks5_connect_ipv4("127.0.0.2", 7010)));
    ASSERT_TRUE(send_all(fd, "waiting"));
    // A client that sends nothing: no bytes left unread in velbo's socket
    // turn its close into a reset, so the reset it gets is velbo's own.
    const int silent = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(socks5_open(silent, socks5_connect_ipv4("127.0.0.2", 7010)));
    for (const int client : {fd, silent}) {
        const received_stream got = recv_to_end(client, 20s);
        EXPECT_EQ(got.bytes, "");
        EXPECT_EQ(got.end, stream_end::reset) << "the client's connection has failed";
        close(client);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 9500ms);
    EXPECT_LE(waited, 15s);
    ASSERT_TRUE(send_all(connected, "b"));
    EXPECT_EQ(recv_exact(connected, 1), "b");
    close(connected);
}

TEST(TcpRelay, ClientBytesWaitWhileANameResolves) {
    setenv("NAMESERVERS", "127.0.0.1", 1);
    setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
    dns_responder dns("127.0.0.1");
    ASSERT_TRUE(dns.ok());
    dns.add("slow.example", "127.0.0.2", 60);
    dns.hold("slow.example");
    recording_origin origin("127.0.0.2", kOriginPort);
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    const int fd = tcp_connect("127.0.0.1", kVelboPort);
    // Far more than one buffer arrives while the name is being resolved.
    std::string data;
    for (int i = 0; data.size() < 6000; ++i) data += "line " + std::to_string(i) + "\n";
    data += "\r\n\r\n";
    ASSERT_TRUE(send_all(fd, std::string{5, 1, 0} + socks5_connect_name("slow.example", kOriginPort) + data));
    ASSERT_TRUE(dns.wait_for_queries("slow.example", 1, 1, 5s));
    dns.release("slow.example");
    EXPECT_EQ(recv_exact(fd, 12 + kOk.size()), kConnectReplies + kOk);
    close(fd);
    EXPECT_EQ(origin.received(), data);
}

std::string framed(const dns_wire_builder& msg) {
    const std::string body = msg.str();
    return std::string{static_cast<char>(body.size() >> 8), static_cast<char>(body.size())} + body;
}

// A DNS-over-TCP upstream: the first query is answered with `first_answer`
// (and `then` in a write of its own, once the test lets it go), every later
// one with its own message flagged as a response.
class dns_tcp_upstream {
public:
    explicit dns_tcp_upstream(std::string first_answer, std::string then = "")
        : first_(std::move(first_answer)), then_(std::move(then)), server_("127.0.0.3", 53, [this](int fd) { serve(fd); }) {}
    int queries() const { return queries_.load(); }
    void let_then_go() { then_go_.set_value(); }

private:
    void serve(int fd) {
        for (;;) {
            const std::string len = recv_exact(fd, 2, 10s);
            if (len.size() < 2) return;
            std::string msg = recv_exact(fd, static_cast<uint8_t>(len[0]) << 8 | static_cast<uint8_t>(len[1]));
            if (msg.size() < 12) return;
            msg[2] = static_cast<char>(msg[2] | 0x80);
            const bool first = queries_++ == 0;
            if (!send_all(fd, first ? first_ : len + msg)) return;
            if (first && !then_.empty()) {
                if (then_may_go_.wait_for(10s) != std::future_status::ready || !send_all(fd, then_)) return;
            }
        }
    }
    std::string first_;
    std::string then_;
    std::promise<void> then_go_;
    std::shared_future<void> then_may_go_ = then_go_.get_future().share();
    std::atomic<int> queries_{0};
    test_server server_;
};

void add_cached_name() { dns_cache_add_a("cached.example", ipv4_net("10.9.8.7"), 300); }

// Splits a DNS-over-TCP stream into its messages; false when it does not end on a boundary.
bool split_messages(const std::string& stream, std::vector<std::string>* out) {
    size_t at = 0;
    while (at + 2 <= stream.size()) {
        const size_t len = static_cast<uint8_t>(stream[at]) << 8 | static_cast<uint8_t>(stream[at + 1]);
        if (at + 2 + len > stream.size()) return false;
        out->push_back(stream.substr(at + 2, len));
        at += 2 + len;
    }
    return at == stream.size();
}

TEST(TcpRelay, CachedDnsOverTcpIsAnsweredLocally) {
    dns_tcp_upstream upstream("");
    velbo_run velbo({}, add_cached_name);
    ASSERT_TRUE(velbo.ready());
    const int client = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(socks5_open(client, socks5_connect_ipv4("127.0.0.3", 53)));
    ASSERT_TRUE(send_all(client, framed(dns_query_message(0x0101, "cached.example", 1))));
    const std::string got = recv_exact(client, 2 + 48);
    std::vector<std::string> messages;
    ASSERT_TRUE(split_messages(got, &messages));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].substr(0, 2), "\x01\x01");
    EXPECT_NE(messages[0].find(std::string{10, 9, 8, 7}), std::string::npos);
    close(client);
    EXPECT_EQ(upstream.queries(), 0);
}

TEST(TcpRelay, ResolvedDnsDestinationKeepsReadingWhenTheCacheAnswers) {
    setenv("NAMESERVERS", "127.0.0.1", 1);
    setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
    dns_responder dns("127.0.0.1");
    ASSERT_TRUE(dns.ok());
    dns.add("resolver.example", "127.0.0.3", 60);
    dns.hold("resolver.example");
    dns_tcp_upstream upstream("");
    velbo_run velbo({}, add_cached_name);
    ASSERT_TRUE(velbo.ready());
    const int client = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(socks5_open(client, socks5_connect_name("resolver.example", 53)));
    for (uint16_t id : {0x0A0A, 0x0B0B}) {
        ASSERT_TRUE(send_all(client, framed(dns_query_message(id, "cached.example", 1))));
        if (id == 0x0A0A) {  // the first waits in the buffer during the lookup
            ASSERT_TRUE(dns.wait_for_queries("resolver.example", 1, 1, 5s));
            dns.release("resolver.example");
        }
        const std::string len = recv_exact(client, 2);
        ASSERT_EQ(len.size(), 2u) << id;
        const std::string answer = recv_exact(client, static_cast<uint8_t>(len[0]) << 8 | static_cast<uint8_t>(len[1]));
        EXPECT_EQ(static_cast<uint8_t>(answer[0]), id >> 8) << id;
    }
    close(client);
    EXPECT_EQ(upstream.queries(), 0);
}

// A destination on port 53 is connected only once a query needs it: a client
// that ends before that (having sent nothing, or only queries the cache
// answered) gets its answers and the end at once, and velbo keeps none of the
// session's descriptors.
TEST(TcpRelay, ClientEndingBeforeTheRemoteIsNeededClosesTheSession) {
    velbo_run velbo({}, add_cached_name);
    ASSERT_TRUE(velbo.ready());
    const size_t before = open_descriptors();
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) {
        const int fd = tcp_connect("127.0.0.1", kVelboPort);
        ASSERT_TRUE(socks5_open(fd, socks5_connect_ipv4("127.0.0.3", 53))) << i;
        // Every other one asks the cache first, its end right behind the query.
        if (i % 2 == 1) {
            ASSERT_TRUE(send_all(fd, framed(dns_query_message(static_cast<uint16_t>(i), "cached.example", 1))));
        }
        clients.push_back(fd);
    }
    for (int fd : clients) shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + 5s;  // for all of them
    for (size_t i = 0; i < clients.size(); ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const received_stream got = recv_to_end(clients[i], std::max(left, 0ms));
        ASSERT_NE(got.end, stream_end::none) << i << ": no end";
        EXPECT_EQ(got.end, stream_end::orderly) << i << ": the session is complete";
        EXPECT_EQ(got.bytes.size(), i % 2 == 1 ? 2 + 48u : 0u) << i;
        close(clients[i]);
    }
    EXPECT_TRUE(wait_for_open_descriptors(velbo, before)) << open_descriptors() << " open, " << before << " before";
}

// Every other route ends too when its client ends right after the opening:
// through the node, a plain HTTP request, a CONNECT tunnel, and a UDP
// association's control connection.
TEST(TcpRelay, EveryRouteEndsWhenItsClientEnds) {
    recording_origin origin("127.0.0.2", kOriginPort);
    stand_in_node node("none", "", false);
    ASSERT_TRUE(node.ok());
    velbo_run velbo({"--host-acl-mode", "1"});  // names not listed go through the node
    ASSERT_TRUE(velbo.ready());
    const size_t before = open_descriptors();
    const struct {
        const char* route;
        std::string opening;
        size_t reply;  // bytes velbo answers before the end
    } routes[] = {
        {"through the node", std::string{5, 1, 0} + socks5_connect_name("example.com", 80), 12},
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: 127.0.0.2:7000\r\n\r\n", kOk.size()},
        {"HTTP tunnel", "CONNECT 127.0.0.2:7000 HTTP/1.1\r\nHost: 127.0.0.2:7000\r\n\r\n", 16},
        {"UDP association", std::string{5, 1, 0} + std::string{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, 12},
    };
    for (const auto& r : routes) {
        const int fd = tcp_connect("127.0.0.1", kVelboPort);
        ASSERT_TRUE(send_all(fd, r.opening)) << r.route;
        shutdown(fd, SHUT_WR);
        const received_stream got = recv_to_end(fd);
        ASSERT_NE(got.end, stream_end::none) << r.route << ": no end";
        EXPECT_EQ(got.end, stream_end::orderly) << r.route << ": the exchange is complete";
        EXPECT_EQ(got.bytes.size(), r.reply) << r.route;
        close(fd);
    }
    // The test's servers keep their side of each connection until they end.
    const size_t kept = static_cast<size_t>(origin.accepted() + node.connections());
    EXPECT_EQ(kept, 3u);
    EXPECT_TRUE(wait_for_open_descriptors(velbo, before + kept)) << open_descriptors() << " open, " << before << " before";
}

// A read that starts inside an upstream message is never read as messages:
// bytes that look like an answer there teach the cache nothing.
TEST(TcpRelay, DnsAnswersAreLearnedOnlyAtMessageBoundaries) {
    const std::string fake = framed(dns_wire_builder().raw({0x77, 0x77, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0})
                                        .question("evil.example", 1).raw({0xC0, 0x0C})
                                        .rr_body(1, 600, ipv4_bytes("6.6.6.6")));
    const std::string start(100, 'p');
    const std::string body = start + fake + std::string(100, 'q');
    const std::string message = std::string{static_cast<char>(body.size() >> 8), static_cast<char>(body.size())} + body;
    const size_t cut = 2 + start.size();  // the second write starts with the look-alike
    dns_tcp_upstream upstream(message.substr(0, cut), message.substr(cut));
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    const int client = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(socks5_open(client, socks5_connect_ipv4("127.0.0.3", 53)));
    ASSERT_TRUE(send_all(client, framed(dns_query_message(0x1111, "upstream.example", 1))));
    const std::string first = recv_exact(client, cut);  // velbo read the first write on its own
    upstream.let_then_go();
    EXPECT_TRUE(first + recv_exact(client, message.size() - cut) == message);
    close(client);
    dns_lookup_result r;
    EXPECT_EQ(dns_cache_lookup("evil.example", 1, &r), 0);
}

// The most a TCP send buffer grows to in this process's network namespace,
// lowered first where the namespace lets us: filling a client's path then
// takes a fraction of a megabyte instead of several.
size_t shrink_tcp_send_buffers() {
    std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 65536\n";
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    size_t min = 0, initial = 0, max = 0;
    in >> min >> initial >> max;
    return max > 0 ? max : (8u << 20);
}

// Waits (bounded) until at least `n` bytes wait unread in the socket.
bool wait_until_queued(int fd, int n, std::chrono::milliseconds deadline) {
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &n, sizeof n);
    pollfd p{fd, POLLIN, 0};
    const bool queued = poll(&p, 1, static_cast<int>(deadline.count())) == 1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    return queued;
}

TEST(TcpRelay, CachedDnsAnswersNeverInterleaveWithUpstreamMessages) {
    const int small = 65536;  // the client's receive buffer (the kernel doubles it)
    // The first answer is twice what the client's receive buffer, velbo's send
    // buffer and velbo's largest read hold together while the client does not
    // read, so velbo holds upstream bytes for it, cut anywhere.
    const size_t path = 2 * small + shrink_tcp_send_buffers() + 65536;
    std::string blob;
    while (blob.size() < 2 * path) {
        const std::string chunk(4000, static_cast<char>('a' + blob.size() % 26));
        blob += std::string{static_cast<char>(chunk.size() >> 8), static_cast<char>(chunk.size())} + chunk;
    }
    dns_tcp_upstream upstream(blob);
    velbo_run velbo({}, add_cached_name);
    ASSERT_TRUE(velbo.ready());
    const int client = tcp_connect("127.0.0.1", kVelboPort);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(socks5_open(client, socks5_connect_ipv4("127.0.0.3", 53)));
    ASSERT_TRUE(send_all(client, framed(dns_query_message(0x1111, "upstream.example", 1))));
    // Once the client holds a good part of the answer unread, velbo is in the
    // middle of passing it on.
    ASSERT_TRUE(wait_until_queued(client, small / 4, 10s));
    ASSERT_TRUE(send_all(client, framed(dns_query_message(0x4242, "cached.example", 1))));
    // The answer may come between any two of the upstream's messages, never
    // inside one: from the cache (48 bytes) when the query found the stream
    // between two messages, else from the upstream (its 32-byte echo).
    std::string got = recv_exact(client, blob.size() + 2 + 32, 20s);
    ASSERT_EQ(got.size(), blob.size() + 2 + 32);
    std::vector<std::string> messages;
    if (!split_messages(got, &messages)) {
        got += recv_exact(client, 48 - 32);
        messages.clear();
        ASSERT_TRUE(split_messages(got, &messages)) << "upstream bytes came interleaved";
    }
    std::string upstream_part;
    int answers = 0;
    for (const std::string& m : messages) {
        if ((m.size() == 48 || m.size() == 32) && m.substr(0, 2) == "\x42\x42") {
            ++answers;
            continue;
        }
        upstream_part += std::string{static_cast<char>(m.size() >> 8), static_cast<char>(m.size())} + m;
    }
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(upstream_part == blob) << "upstream bytes came interleaved";
    close(client);
}

// Lowers the process's descriptor limit to the descriptors open now, plus
// `room`, until restored: velbo (in this process) then runs out as it would
// at its limit. While it is lowered, no thread of the test's own may start or
// end: the sanitizer's check of an object's dynamic type needs a descriptor
// the first time it meets a type, and without one it reports a sound object
// as corrupt.
struct descriptor_limit {
    rlimit saved{};
    bool lowered = false;
    // Descriptors are handed out lowest first: with the limit at the lowest
    // free one, none is left below it. One that closes makes room again.
    void lower(rlim_t room = 0) {
        if (!lowered) getrlimit(RLIMIT_NOFILE, &saved);
        const int lowest_free = dup(0);
        close(lowest_free);
        rlimit r = saved;
        r.rlim_cur = static_cast<rlim_t>(lowest_free) + room;
        lowered = setrlimit(RLIMIT_NOFILE, &r) == 0 || lowered;
    }
    void restore() {
        if (lowered) setrlimit(RLIMIT_NOFILE, &saved);
        lowered = false;
    }
    ~descriptor_limit() { restore(); }
};

TEST(TcpRelay, AcceptOutOfDescriptorsPausesInsteadOfSpinning) {
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    stderr_capture log;
    const std::string failed_accept = " ERROR [tcp_proxy_accept:";
    descriptor_limit limit;
    limit.lower(1);  // room for the client's socket only
    const int fd = tcp_connect("127.0.0.1", kVelboPort);  // waits in the backlog
    ASSERT_GE(fd, 0);
    // A failed accept, a pause of 1 s, the second: a loop that spun instead
    // would have logged many more by the time the second is seen.
    const bool second = log.wait_for(failed_accept, 2, 10s);
    limit.restore();
    EXPECT_TRUE(second) << log.text();
    ASSERT_TRUE(send_all(fd, std::string{5, 1, 0}));
    EXPECT_EQ(recv_exact(fd, 2, 3s), (std::string{5, 0}));
    close(fd);
    ASSERT_TRUE(log.settle());
    EXPECT_LE(log.count(failed_accept), 3u) << "one line per pause of 1 s: " << log.text();
}

// Each connection whose remote socket cannot be made is reset after its
// success reply. Under mixed load sockets open and fail in turn: the shortage of
// descriptors is still one burst, logged once.
TEST(TcpRelay, FailedRemoteCreationClosesAndIsLoggedOncePerBurst) {
    std::optional<test_server> origin(std::in_place, "127.0.0.2", kOriginPort, echo_handler);
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    CaptureStderr();
    descriptor_limit limit;
    auto greeted = [] {
        const int fd = tcp_connect("127.0.0.1", kVelboPort);
        EXPECT_TRUE(send_all(fd, std::string{5, 1, 0}));
        EXPECT_EQ(recv_exact(fd, 2), (std::string{5, 0}));
        return fd;
    };
    auto refused = [&limit](int fd) {
        limit.lower();  // below what the previous refusal freed too: velbo cannot open the remote's socket
        const bool sent = send_all(fd, socks5_connect_ipv4("127.0.0.2", kOriginPort) + "data");
        const received_stream got = recv_to_end(fd);
        close(fd);
        limit.restore();  // before any check: a failed one prints, which may need a descriptor
        ASSERT_TRUE(sent);
        EXPECT_EQ(got.bytes.size(), 10u);  // the success reply, then the failure
        EXPECT_EQ(got.end, stream_end::reset);
    };
    // A remote socket that opens, for a destination where nothing listens
    // (no thread of the test's own starts for it): the connection ends.
    auto opened = [] {
        const int fd = tcp_connect("127.0.0.1", kVelboPort);
        ASSERT_TRUE(socks5_open(fd, socks5_connect_ipv4("127.0.0.2", 7999)));
        EXPECT_NE(recv_to_end(fd).end, stream_end::none);
        close(fd);
    };
    std::vector<int> pending;
    for (int i = 0; i < 3; ++i) pending.push_back(greeted());
    const int later = greeted();
    for (int fd : pending) {
        refused(fd);
        opened();
    }
    const int again = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(socks5_open(again, socks5_connect_ipv4("127.0.0.2", kOriginPort)));
    ASSERT_TRUE(send_all(again, "fine"));
    EXPECT_EQ(recv_exact(again, 4), "fine");
    close(again);
    origin.reset();  // its connection's thread ends now, not while the limit is lowered
    refused(later);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(count_of(log, " WARN  [create_tcp_remote:"), 1u) << log;
    EXPECT_EQ(count_of(log, "out of descriptors (not logged again until none has failed for 5 s)"), 1u) << log;
}

}  // namespace

namespace {

// A request head to the recording origin of exactly `size` bytes through its
// blank line: the URL is padded, or a cookie before the Host line.
std::string head_of(size_t size, bool long_url) {
    const std::string host = "Host: 127.0.0.2:7000\r\n";
    const std::string bare = long_url ? "GET / HTTP/1.1\r\n" + host + "\r\n"
                                      : "GET / HTTP/1.1\r\nCookie: \r\n" + host + "\r\n";
    const std::string pad(size - bare.size(), long_url ? 'u' : 'c');
    return long_url ? "GET /" + pad + " HTTP/1.1\r\n" + host + "\r\n"
                    : "GET / HTTP/1.1\r\nCookie: " + pad + "\r\n" + host + "\r\n";
}

}  // namespace

// Plain-proxy heads are taken up to 32768 bytes wherever their Host line
// comes; a longer one, finished or not, ends the connection.
TEST(TcpRelay, HttpHeadsAreTakenUpToTheirLimit) {
    recording_origin origin("127.0.0.2", kOriginPort);
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    const struct {
        const char* what;
        std::string bytes;
        bool taken;
    } cases[] = {
        {"an 8 KB request line", head_of(8192, true), true},
        {"a long cookie before the Host line", head_of(20000, false), true},
        {"a head of exactly 32768 bytes", head_of(32768, true), true},
        {"a head of 32769 bytes", head_of(32769, true), false},
        {"a head of 40000 bytes", head_of(40000, false), false},
        {"32768 bytes of a head not finished", head_of(32770, true).substr(0, 32768), false},
    };
    std::string forwarded;
    for (const auto& c : cases) {
        const int fd = tcp_connect("127.0.0.1", kVelboPort);
        send_all(fd, c.bytes);  // a refusal may come before all of it is sent
        if (c.taken) {
            EXPECT_EQ(recv_exact(fd, kOk.size()), kOk) << c.what;
            forwarded += c.bytes;
        } else {
            EXPECT_EQ(recv_until_close(fd), "") << c.what;  // an end, never a wait
        }
        close(fd);
    }
    EXPECT_TRUE(origin.received() == forwarded) << origin.received().size() << " bytes, not " << forwarded.size();
    // Later requests on a connection are held to the same limit.
    const int fd = tcp_connect("127.0.0.1", kVelboPort);
    for (size_t size : {100, 32768}) {
        ASSERT_TRUE(send_all(fd, head_of(size, false))) << size;
        EXPECT_EQ(recv_exact(fd, kOk.size()), kOk) << size;
    }
    send_all(fd, head_of(40000, true));
    EXPECT_EQ(recv_until_close(fd), "");
    close(fd);
}

TEST(TcpRelay, DestinationNamesWithForbiddenBytesAreRefused) {
    test_server target("127.0.0.2", 8080, echo_handler);
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());
    CaptureStderr();
    for (const std::string& name : {std::string("127.0.0.2\0.evil", 15), std::string("a b.example")}) {
        const int fd = tcp_connect("127.0.0.1", kVelboPort);
        EXPECT_FALSE(socks5_open(fd, socks5_connect_name(name, 8080)));
        close(fd);
    }
    const int http = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(send_all(http, std::string("GET / HTTP/1.1\r\nHost: 127.0.0.2\0x:8080\r\n\r\n", 42)));
    EXPECT_EQ(recv_until_close(http), "");
    close(http);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(count_of(log, "socks5: destination name refused"), 2u) << log;
    EXPECT_EQ(count_of(log, "http proxy: destination name refused"), 1u) << log;
    EXPECT_EQ(target.accepted(), 0);
}

// Each direction ends on its own: the client's end of stream reaches the
// destination, whose whole answer still reaches the client, also when the
// client ended while velbo was still connecting; and the other way.
TEST(TcpRelay, HalfCloseIsRelayedBothWays) {
    const std::string answer = random_text(1u << 20, 11);
    std::atomic<size_t> request_len{0};
    const auto reply_after_end = [&](int fd) {
        const auto request = recv_until_close(fd, 5s);  // until the client's end
        request_len = request ? request->size() : 0;
        send_all(fd, answer);
    };
    // Set by the destination's thread once it saw the client's end, which
    // may be well after the client saw the session end.
    std::promise<std::string> late;
    auto late_data = late.get_future();
    test_server ends_first("127.0.0.2", 8082, [&](int fd) {
        send_all(fd, "hello");
        shutdown(fd, SHUT_WR);
        late.set_value(recv_until_close(fd, 5s).value_or("(none)"));
    });
    velbo_run velbo;
    ASSERT_TRUE(velbo.ready());

    for (const auto accepting : {test_server::accepting::now, test_server::accepting::later}) {
        const bool slow = accepting == test_server::accepting::later;
        test_server replies_after_end("127.0.0.2", 8081, reply_after_end, accepting);
        ASSERT_TRUE(replies_after_end.ok());
        request_len = 0;
        const int client = tcp_connect("127.0.0.1", kVelboPort);
        ASSERT_TRUE(socks5_open(client, socks5_connect_ipv4("127.0.0.2", 8081)));
        if (slow) {
            ASSERT_TRUE(replies_after_end.wait_for_turned_away());  // velbo is connecting
        }
        ASSERT_TRUE(send_all(client, "request"));
        shutdown(client, SHUT_WR);
        if (slow) replies_after_end.open();  // velbo's next SYN gets in
        const auto got = recv_until_close(client, 20s);
        ASSERT_TRUE(got) << slow;
        EXPECT_TRUE(*got == answer) << got->size() << " of " << answer.size() << ", slow: " << slow;
        EXPECT_EQ(request_len.load(), 7u) << slow;
        close(client);
    }

    const int other = tcp_connect("127.0.0.1", kVelboPort);
    ASSERT_TRUE(socks5_open(other, socks5_connect_ipv4("127.0.0.2", 8082)));
    EXPECT_EQ(recv_until_close(other), "hello");  // the destination's end arrives
    ASSERT_TRUE(send_all(other, "late data"));     // while the client may still send
    shutdown(other, SHUT_WR);
    char c;
    EXPECT_EQ(recv(other, &c, 1, 0), 0);  // then the session ends
    close(other);
    ASSERT_EQ(late_data.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(late_data.get(), "late data");
}

// A client that ends its stream and then resets while velbo holds nothing
// for it and watches nothing of it: the destination sends a few bytes only
// once the reset has reached velbo's socket, so that velbo meets the failure
// when it sends them on. One object per connection.
class reset_before_late_bytes {
public:
    // The client's side, once the route is open: what went wrong, empty once
    // velbo's socket has taken the reset.
    std::string run_client(int fd, std::string_view ask) {
        if (!send_all(fd, ask) || shutdown(fd, SHUT_WR) != 0) return "the client could not ask";
        auto ended = ended_.get_future();
        if (ended.wait_for(10s) != std::future_status::ready || !ended.get())
            return "the client's end did not reach the destination";
        const auto ends = connection_ends(fd);
        if (!ends) return "the connection has no ends";
        reset_connection(fd);
        const bool gone = wait_until_gone(*ends, 10s);
        gone_.set_value(gone);
        return gone ? "" : "velbo's socket did not take the reset";
    }
    // The destination's side, once the client's first bytes have come.
    stream_end serve(int fd) {
        const bool ended = recv_to_end(fd, 10s).end == stream_end::orderly;
        ended_.set_value(ended);
        auto gone = gone_.get_future();
        if (!ended || gone.wait_for(10s) != std::future_status::ready || !gone.get() || !send_all(fd, "late"))
            return stream_end::none;
        return wait_for_reset(fd, 10s);
    }

private:
    std::promise<bool> ended_;
    std::promise<bool> gone_;
};

// A side that fails (a reset, or a send to the client that fails) is passed
// on as a reset, never as an end of stream that would make a cut-off transfer
// look complete; an orderly end is still passed on as one. The destination
// reads the client's first byte as its part: 'e' send the body and end it,
// 'r' send the body and reset, 'w' send one byte and wait for the client's
// end, 'd' the download the client abandons, 'l' the bytes that come after
// the client's reset.
// A connection that fails after its go-ahead (the SOCKS5 success reply or the
// HTTP 200, both sent before velbo routes) is reset too, as the client takes
// it as made: its destination is velbo's own listener, the routing decision
// blocks it, its name finds no address, or the server header cannot be made.
// A refusal before the go-ahead, and a plain HTTP request, which is never
// told it was connected, still end in order.
TEST(TcpRelay, AFailedSideIsPassedOnAsAResetAndAnEndAsAnEnd) {
    const std::string body = random_text(300'000, 5);
    abandoned_download download;
    reset_before_late_bytes late;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<stream_end> destination_saw;  // how each client's side ended at the destination
    test_server destination("127.0.0.2", 8083, [&](int fd) {
        const std::string part = recv_exact(fd, 1);
        if (part == "r") {
            send_all(fd, body);
            return reset_connection(fd);
        }
        stream_end end = stream_end::none;
        if (part == "d") {
            end = download.serve(fd);
        } else if (part == "l") {
            end = late.serve(fd);
        } else {
            send_all(fd, part == "e" ? body : "x");
            if (part == "e") shutdown(fd, SHUT_WR);
            end = recv_to_end(fd, 10s).end;
        }
        std::lock_guard lock(mutex);
        destination_saw.push_back(end);
        changed.notify_all();
    });
    // Names are direct, and this server knows none of them.
    setenv("NAMESERVERS", "127.0.0.1", 1);
    setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
    dns_responder dns("127.0.0.1");
    ASSERT_TRUE(dns.ok());
    // Public addresses go through the node, 192.0.2.1 is blocked; the
    // password is longer than the node's authentication block holds, so no
    // server header can be made.
    velbo_run velbo({"--ip-acl-mode", "1", "--socks5-passwd", std::string(252, 'p')},
                    [] { parse_ip_acl_line("192.0.2.1/32:3"); });
    ASSERT_TRUE(velbo.ready());
    enum class client_does {
        reads_to_end,
        resets_after_a_byte,
        abandons_download,
        resets_before_late_bytes,
        reads_the_answer,  // opens with `opening` alone and reads velbo's answer to the end
    };
    struct opening {
        std::string bytes;
        std::string answer;  // what velbo sends before the end
    };
    const auto socks5 = [](const std::string& request) { return opening{std::string{5, 1, 0} + request, kConnectReplies}; };
    const auto tunnel = [](const std::string& host) {
        return opening{"CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.0 200\r\n\r\n"};
    };
    const std::string own = "127.0.0.1:" + std::to_string(kVelboPort);
    const struct {
        const char* what;
        char part;
        client_does client;
        stream_end client_sees;       // reading to the end
        stream_end destination_sees;  // none: the destination does not wait for it
        opening open{};               // reads_the_answer only
        bool resolver_down = false;   // taken down for good: these rows come last
    } cases[] = {
        {"the destination ends its stream", 'e', client_does::reads_to_end, stream_end::orderly, stream_end::orderly},
        {"the destination resets mid-body", 'r', client_does::reads_to_end, stream_end::reset, stream_end::none},
        {"the client resets", 'w', client_does::resets_after_a_byte, stream_end::none, stream_end::reset},
        {"the client resets during a download", 'd', client_does::abandons_download, stream_end::none,
         stream_end::reset},
        {"the client resets before the destination sends", 'l', client_does::resets_before_late_bytes,
         stream_end::none, stream_end::reset},
        {"SOCKS5 to velbo's own listener", 0, client_does::reads_the_answer, stream_end::reset, stream_end::none,
         socks5(socks5_connect_ipv4("127.0.0.1", kVelboPort))},
        {"HTTP tunnel to velbo's own listener", 0, client_does::reads_the_answer, stream_end::reset, stream_end::none,
         tunnel(own)},
        {"SOCKS5 to a blocked address", 0, client_does::reads_the_answer, stream_end::reset, stream_end::none,
         socks5(socks5_connect_ipv4("192.0.2.1", 80))},
        {"HTTP tunnel to a blocked address", 0, client_does::reads_the_answer, stream_end::reset, stream_end::none,
         tunnel("192.0.2.1:80")},
        {"SOCKS5 to a name without an address", 0, client_does::reads_the_answer, stream_end::reset,
         stream_end::none, socks5(socks5_connect_name("no-answer.example", 80))},
        {"HTTP tunnel to a name without an address", 0, client_does::reads_the_answer, stream_end::reset,
         stream_end::none, tunnel("no-answer.example:80")},
        {"SOCKS5 through the node without a server header", 0, client_does::reads_the_answer, stream_end::reset,
         stream_end::none, socks5(socks5_connect_ipv4("192.0.2.2", 80))},
        {"HTTP tunnel through the node without a server header", 0, client_does::reads_the_answer,
         stream_end::reset, stream_end::none, tunnel("192.0.2.2:80")},
        // Refused before any go-ahead, or never given one: an end in order.
        {"a SOCKS5 command refused with its error code", 0, client_does::reads_the_answer, stream_end::orderly,
         stream_end::none, {std::string{5, 1, 0} + std::string{5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, {5, 0, 5, 7, 0, 1}}},
        {"an HTTP request without a host", 0, client_does::reads_the_answer, stream_end::orderly, stream_end::none,
         {"GET / HTTP/1.1\r\nAccept: x\r\n\r\n", ""}},
        {"a plain HTTP request to velbo's own listener", 0, client_does::reads_the_answer, stream_end::orderly,
         stream_end::none, {"GET / HTTP/1.1\r\nHost: " + own + "\r\n\r\n", ""}},
        {"SOCKS5 to a name while the resolver is down", 0, client_does::reads_the_answer, stream_end::reset,
         stream_end::none, socks5(socks5_connect_name("resolver-down.example", 80)), true},
        {"HTTP tunnel to a name while the resolver is down", 0, client_does::reads_the_answer, stream_end::reset,
         stream_end::none, tunnel("resolver-down.example:80"), true},
    };
    const std::string request = socks5_connect_ipv4("127.0.0.2", 8083);
    size_t waited = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string part(1, c.part);
        if (c.resolver_down) {
            ASSERT_TRUE(velbo.call([] { vq_udns_free(); }));
        }
        if (c.client == client_does::reads_the_answer) {
            const int fd = tcp_connect("127.0.0.1", kVelboPort);
            ASSERT_TRUE(send_all(fd, c.open.bytes));
            const received_stream got = recv_to_end(fd);
            EXPECT_EQ(got.bytes, c.open.answer);
            EXPECT_EQ(got.end, c.client_sees);
            close(fd);
        } else if (c.client == client_does::abandons_download) {
            EXPECT_EQ(download.run_client(velbo, request, part), "");
        } else {
            const int fd = tcp_connect("127.0.0.1", kVelboPort);
            ASSERT_TRUE(socks5_open(fd, request));
            if (c.client == client_does::resets_before_late_bytes) {
                EXPECT_EQ(late.run_client(fd, part), "");
            } else if (c.client == client_does::resets_after_a_byte) {
                ASSERT_TRUE(send_all(fd, part));
                ASSERT_EQ(recv_exact(fd, 1), "x");
                reset_connection(fd);
            } else {
                ASSERT_TRUE(send_all(fd, part));
                const received_stream got = recv_to_end(fd, 10s);
                EXPECT_EQ(got.end, c.client_sees);
                EXPECT_TRUE(body.compare(0, got.bytes.size(), got.bytes) == 0) << "the body's first bytes, in order";
                if (c.client_sees == stream_end::orderly) {
                    EXPECT_EQ(got.bytes.size(), body.size());
                }
            }
            close(fd);
        }
        if (c.destination_sees == stream_end::none) continue;
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return destination_saw.size() > waited; }));
        EXPECT_EQ(destination_saw[waited++], c.destination_sees);
    }
}

int tcp_state(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
}

// Whether the peer's end of stream has reached `fd`, read or not: the
// socket has left ESTABLISHED for CLOSE_WAIT. Waits (bounded).
bool wait_for_peer_end(int fd) {
    for (int i = 0; i < 500; ++i) {
        if (tcp_state(fd) == TCP_CLOSE_WAIT) return true;
        pollfd none{};
        poll(&none, 0, 10);
    }
    return false;
}

TEST(TcpRelay, AStopResetsWhatIsStillCarriedAndEndsWhatIsWhole) {
    // Within what the client's and velbo's socket buffers hold together, so
    // that velbo can hand over all of it while the client reads nothing.
    const std::string body = random_text(96 * 1024, 17);
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<stream_end> destination_saw;  // how each client's stream ended at the destination
    test_server destination("127.0.0.2", 8084, [&](int fd) {
        const std::string first = recv_exact(fd, 1);
        if (first == "G") send_all(fd, head);  // a plain request's head; the body never follows
        else send_all(fd, body);
        if (first == "e") shutdown(fd, SHUT_WR);
        const stream_end end = recv_to_end(fd, 10s).end;
        std::lock_guard lock(mutex);
        destination_saw.push_back(end);
        changed.notify_all();
    });
    ASSERT_TRUE(destination.ok());
    const std::string tunnel = std::string{5, 1, 0} + socks5_connect_ipv4("127.0.0.2", 8084);
    const struct {
        const char* what;
        std::string opening;   // the client's request, then the byte that tells the destination what to do
        std::string answer;    // what velbo passes on before the client reads on
        bool whole;            // the destination's end reached the client before the stop
        stream_end client_sees;
        stream_end destination_sees = stream_end::none;  // none: no connection to it
    } cases[] = {
        {"a tunnel still carrying", tunnel + "c", kConnectReplies + body, false, stream_end::reset, stream_end::reset},
        {"a plain request still carrying", "GET / HTTP/1.1\r\nHost: 127.0.0.2:8084\r\n\r\n", head, false,
         stream_end::reset, stream_end::reset},
        // The client's own stream has not ended: it is cut.
        {"a tunnel whose answer went out whole", tunnel + "e", kConnectReplies, true, stream_end::orderly,
         stream_end::reset},
        // Told of no connection to a destination: nothing is cut.
        {"a client between its greeting and its request", {5, 1, 0}, {5, 0}, false, stream_end::orderly},
        {"a UDP association's control connection", std::string{5, 1, 0} + std::string{5, 3, 0, 1, 0, 0, 0, 0, 0, 0},
         {5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0x2C, static_cast<char>(0xEC)}, false, stream_end::orderly},
    };
    size_t waited = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velbo_run velbo;
        ASSERT_TRUE(velbo.ready());
        const int fd = tcp_connect("127.0.0.1", kVelboPort);
        ASSERT_TRUE(send_all(fd, c.opening));
        EXPECT_EQ(recv_exact(fd, c.answer.size()), c.answer);
        if (c.whole) {
            ASSERT_TRUE(wait_for_peer_end(fd));  // the body and its end wait unread
        }
        EXPECT_EQ(velbo.stop(), 0);
        const received_stream rest = recv_to_end(fd);
        EXPECT_EQ(rest.end, c.client_sees);
        if (c.whole) {
            EXPECT_TRUE(rest.bytes == body) << rest.bytes.size() << " of " << body.size();
            // Linux keeps what had arrived when a reset follows the end, and
            // reads it as an orderly end; Windows drops it. A reset shows here
            // as the socket gone from CLOSE_WAIT to CLOSE.
            EXPECT_EQ(tcp_state(fd), TCP_CLOSE_WAIT) << "no reset behind the end";
        }
        close(fd);
        if (c.destination_sees == stream_end::none) continue;
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return destination_saw.size() > waited; }));
        EXPECT_EQ(destination_saw[waited++], c.destination_sees);
    }
}
