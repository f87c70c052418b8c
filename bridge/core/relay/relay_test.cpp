// The relays on their fixed ports, each case in a network namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_cache.h"
#include "engine/connection_table.h"
#include "policy/proxy_configs.h"
#include "relay/tcp_relay.h"
#include "relay/udp_relay.h"
#include "runtime/tick_clock.h"
#include "runtime/worker_thread.h"
#include "socks5_udp.h"  // the test client's address encoding
#include "tcp_stream.h"
#include "testing/manual_clock.h"
#include "testing/proxy_config_ids.h"
#include "testing/relay_harness.h"
#include "testing/socks5_test_server.h"
#include "vq_bridge_core.h"

#include "private_network_test_env.h"

namespace vqb {
namespace {

using std::chrono::milliseconds;
using testing_support::fill_pattern;
using testing_support::fnv1a;
using testing_support::fnv_start;
using testing_support::program_socket;
using testing_support::relay_run;

constexpr const char* real_destination = "93.184.216.34";

// A program's socket on loopback with the entry the packet engine would have
// written for it.
int bound_client(int type, uint16_t& port, uint32_t config_id, uint16_t real_port) {
    return program_socket(type, {.destination = real_destination, .real_port = real_port, .config_id = config_id}, port);
}

bool connect_to(int fd, uint16_t port) { return testing_support::connect_to(fd, "127.0.0.1", port); }

// Polls `done` until it holds or `limit` passes: the relay's events offer
// nothing to wait on.
template <class Done>
bool wait_for(Done done, milliseconds limit = milliseconds(20000)) {
    for (auto waited = milliseconds(0); waited < limit; waited += milliseconds(5)) {
        if (done()) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return done();
}

// A program that takes its answer slowly: a receive buffer far smaller than
// the relay's send buffer, so that an answer the relay has passed on whole
// still waits there, unread.
void read_slowly(int fd) {
    const int small = 16384;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
}

// Everything `fd` receives until its stream ends, with no limit on a single
// receive: how long the rest takes depends on the machine's load only.
stream_rest read_to_the_end(int fd) {
    const timeval no_limit{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &no_limit, sizeof no_limit);
    return read_rest(fd, milliseconds(60000));
}

// A proxy whose backlog takes connections and that never answers one.
class silent_proxy {
public:
    silent_proxy() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(listener_, 8) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~silent_proxy() {
        if (taken_ >= 0) close(taken_);
        close(listener_);
    }
    silent_proxy(const silent_proxy&) = delete;
    silent_proxy& operator=(const silent_proxy&) = delete;

    uint16_t port() const { return port_; }  // 0 when it could not listen
    // Takes the relay's connection and reads its greeting: the relay then
    // waits for the method reply.
    bool take_greeting() {
        taken_ = accept(listener_, nullptr, nullptr);
        uint8_t greeting[3];
        return taken_ >= 0 && recv(taken_, greeting, sizeof greeting, MSG_WAITALL) == 3;
    }

private:
    int listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int taken_ = -1;
    uint16_t port_ = 0;
};

// The answer the test server sends: `size` bytes of its pattern.
std::vector<uint8_t> answer_of(size_t size) {
    std::vector<uint8_t> answer(size);
    fill_pattern(answer.data(), answer.size(), 0);
    return answer;
}

// The relay resets `fd` without sending a byte (an empty answer ended in
// order would pass for a complete one), and the proxy never saw a connection
// for it.
void expect_turned_away(int fd, const testing_support::socks5_test_server& server) {
    const stream_rest got = read_rest(fd, milliseconds(10000));
    close(fd);
    EXPECT_EQ(got.end, stream_end::reset);
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_EQ(server.accepted(), 0u);
}

class Relays : public testing::Test {
protected:
    void TearDown() override {
        set_tick_source(nullptr);
        set_tcp_relay_faults({});
        set_tcp_relay_setup_limit_ms(0);
    }
    void start_tcp() { ASSERT_TRUE(run.start_tcp()); }
    void start_udp() { ASSERT_TRUE(run.start_udp()); }

    relay_run run;
};

// 64 MiB each way at once; the client half-closes after sending and still
// receives the whole answer, which the server sends only after that end of stream.
TEST_F(Relays, TcpCarriesBothDirectionsAndAHalfClose) {
    constexpr uint64_t size = 64ull << 20;
    testing_support::socks5_test_server server(size);
    const uint32_t id = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
    VQBridge_SetSocks5AppInfo(1);
    start_tcp();
    uint16_t port;
    const int fd = bound_client(SOCK_STREAM, port, id, 8080);
    // No limit on a single send or receive: the answer's first byte comes only
    // once all 64 MiB have gone through, which takes as long as the machine's
    // load makes it (well over the socket's 10 s on a busy two-core machine
    // under ThreadSanitizer). A relay that hangs meets the test's own limit.
    const timeval no_limit{0, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &no_limit, sizeof no_limit), 0);
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &no_limit, sizeof no_limit), 0);
    ASSERT_TRUE(connect_to(fd, 34010));
    std::thread writer([fd] {
        std::vector<uint8_t> chunk(65536);
        for (uint64_t sent = 0; sent < size; sent += chunk.size()) {
            fill_pattern(chunk.data(), chunk.size(), sent);
            if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) return;
        }
        shutdown(fd, SHUT_WR);
    });
    std::vector<uint8_t> buffer(65536);
    uint64_t received = 0, hash = fnv_start;
    for (;;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        hash = fnv1a(hash, buffer.data(), static_cast<size_t>(n));
        received += static_cast<uint64_t>(n);
    }
    writer.join();
    close(fd);
    uint64_t expected = fnv_start;
    for (uint64_t at = 0; at < size; at += buffer.size()) {
        fill_pattern(buffer.data(), buffer.size(), at);
        expected = fnv1a(expected, buffer.data(), buffer.size());
    }
    EXPECT_EQ(received, size);
    EXPECT_EQ(hash, expected);
    const auto sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].received, size);
    EXPECT_EQ(sessions[0].received_hash, expected);
    EXPECT_EQ(sessions[0].auth, (std::vector<uint8_t>{1, 7, 'a', 'p', 'p', '.', 'e', 'x', 'e', 0}));
    EXPECT_EQ(sessions[0].request, (std::vector<uint8_t>{5, 1, 0, 1, 93, 184, 216, 34, 0x1f, 0x90}));
}

// A proxy side that fails, mid-stream or before it could be opened, reaches
// the program as a reset, never as an end of stream that would make a cut-off
// or missing answer look complete; an answer the proxy ends in order still
// ends in order.
TEST_F(Relays, TcpPassesAFailedProxySideOnAsAReset) {
    using testing_support::answer_end;
    // Little enough that the program takes it all at once: an end of stream
    // the relay sent before its reset would reach the program first.
    constexpr uint64_t size = 64u << 10;
    testing_support::socks5_test_server ends(size, true, answer_end::orderly);
    testing_support::socks5_test_server resets(size, true, answer_end::reset);
    testing_support::socks5_test_server refuses(size, true, answer_end::connect_refused);
    constexpr uint16_t no_config = 0;
    constexpr uint16_t nobody_listens = 1;  // in the test's own namespace
    const struct {
        const char* what;
        uint16_t proxy_port;
        tcp_relay_faults faults;
        stream_end program_sees;
        std::optional<uint64_t> bytes;  // how much of the answer arrives, where it is known
    } cases[] = {
        {"the proxy ends its answer", ends.port(), {}, stream_end::orderly, size},
        {"the proxy resets mid-answer", resets.port(), {}, stream_end::reset, std::nullopt},
        {"no proxy is configured", no_config, {}, stream_end::reset, 0},
        {"the proxy cannot be reached", nobody_listens, {}, stream_end::reset, 0},
        {"the proxy refuses the CONNECT", refuses.port(), {}, stream_end::reset, 0},
        {"the connection's thread cannot start", ends.port(), {.connection_thread_fails = true}, stream_end::reset, 0},
        {"the second copy thread cannot start", ends.port(), {.copy_thread_fails = true}, stream_end::reset, 0},
    };
    start_tcp();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        delete_every_proxy_config();
        const uint32_t config = c.proxy_port != no_config ? VQBridge_AddProxyConfig(1, "127.0.0.1", c.proxy_port) : 1;
        ASSERT_NE(config, 0u);
        set_tcp_relay_faults(c.faults);
        uint16_t port;
        const int fd = bound_client(SOCK_STREAM, port, config, 80);
        ASSERT_TRUE(connect_to(fd, 34010));
        const stream_rest got = read_rest(fd, milliseconds(20000));
        close(fd);
        EXPECT_EQ(got.end, c.program_sees);
        if (c.bytes) {
            EXPECT_EQ(got.bytes.size(), *c.bytes);
        }
        std::vector<uint8_t> expected(got.bytes.size());
        fill_pattern(expected.data(), expected.size(), 0);
        EXPECT_TRUE(got.bytes == expected) << "the answer's first bytes, in order";
    }
}

// The proxy is asked for the destination by the name a program looked up for
// its address, when the DNS part holds one, for IPv4 and IPv6 connections.
TEST_F(Relays, TcpConnectsByTheNameLearnedForTheDestination) {
    testing_support::socks5_test_server server;
    const uint32_t id = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
    const uint8_t named_v4[4] = {93, 184, 216, 35};
    uint8_t named_v6[16];
    inet_pton(AF_INET6, "2001:db8::6", named_v6);
    dns_reverse_put_v4(named_v4, "named.test", 3600);
    dns_reverse_put_v6(named_v6, "six.test", 3600);
    start_tcp();
    const struct {
        const char* client;
        const char* destination;
        const char* requested;  // what the CONNECT names
    } cases[] = {
        {"127.0.0.1", real_destination, real_destination},
        {"127.0.0.1", "93.184.216.35", "named.test"},
        {"::1", "2001:db8::5", "2001:db8::5"},
        {"::1", "2001:db8::6", "six.test"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.destination);
        uint16_t port;
        const int fd = program_socket(SOCK_STREAM, {.destination = c.destination, .real_port = 443, .config_id = id,
                                                    .client = c.client}, port);
        ASSERT_TRUE(testing_support::connect_to(fd, c.client, 34010));
        shutdown(fd, SHUT_WR);
        char byte;
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // the server's end of stream, passed on
        close(fd);
        const auto sessions = server.sessions();
        ASSERT_EQ(sessions.size(), i + 1);
        socks5::bytes request{5, 1, 0};
        const socks5::bytes address = socks5::address_bytes(c.requested, 443);
        request.insert(request.end(), address.begin(), address.end());
        EXPECT_EQ(sessions.back().request, request);
    }
}

TEST_F(Relays, TcpDropsConnectionsWithoutEntryOrConfig) {
    start_tcp();
    uint16_t port;
    const int no_config = bound_client(SOCK_STREAM, port, 7, 80);
    ASSERT_TRUE(connect_to(no_config, 34010));
    char byte;
    EXPECT_LE(recv(no_config, &byte, 1, 0), 0);
    EXPECT_TRUE(log_capture::has("[RELAY] No proxy config (id=7) - dropping connection"));
    close(no_config);

    log_capture::clear();
    const int no_entry = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(connect_to(no_entry, 34010));
    EXPECT_EQ(read_rest(no_entry, milliseconds(10000)).end, stream_end::reset);
    EXPECT_TRUE(log_capture::lines().empty());
    close(no_entry);
}

// A host that is neither the flow's client, its destination nor loopback is
// turned away even when it uses the client's port, also when it shares the
// client's or the destination's /64; and its connection is no activity of the
// flow: the entry ages out as if it had never come.
TEST_F(Relays, TcpServesOnlyPeersOfTheFlow) {
    manual_now_ms = 1'000'000;
    set_tick_source(&manual_now);
    testing_support::socks5_test_server server;
    const uint32_t id = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
    ASSERT_TRUE(testing_support::add_stranger_addresses());
    start_tcp();
    for (const auto& c : testing_support::stranger_cases) {
        SCOPED_TRACE(c.stranger);
        // The stranger's socket, with an entry under its port that names the real client.
        uint16_t port;
        const int stranger = program_socket(
            SOCK_STREAM, {.destination = c.destination, .real_port = 80, .config_id = id, .client = c.stranger}, port);
        ASSERT_GE(stranger, 0);
        ASSERT_TRUE(testing_support::write_flow_entry(
            SOCK_STREAM, {.destination = c.destination, .real_port = 80, .config_id = id, .client = c.client}, port));
        manual_now_ms += connection_idle_limit_ms - 1000;
        ASSERT_TRUE(testing_support::connect_to(stranger, c.client, 34010));
        expect_turned_away(stranger, server);
        manual_now_ms += 2000;
        sweep_connections(connection_idle_limit_ms);
        EXPECT_FALSE(has_connection(transport::tcp, port));
    }
}

// The client's own connection is activity of its flow: the entry outlives the
// idle limit counted from its creation.
TEST_F(Relays, TcpConnectionOfTheClientKeepsItsEntryAlive) {
    manual_now_ms = 1'000'000;
    set_tick_source(&manual_now);
    testing_support::socks5_test_server server;
    const uint32_t id = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
    start_tcp();
    uint16_t port;
    const int fd = bound_client(SOCK_STREAM, port, id, 80);
    manual_now_ms += connection_idle_limit_ms - 1000;
    ASSERT_TRUE(connect_to(fd, 34010));
    for (int i = 0; i < 500 && server.accepted() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(server.accepted(), 1u);
    manual_now_ms += 2000;
    sweep_connections(connection_idle_limit_ms);
    EXPECT_TRUE(has_connection(transport::tcp, port));
    close(fd);
}

// An IPv4 connection whose port holds an IPv6 flow's entry (the two families
// share the port space) is not sent to a destination read from that entry.
TEST_F(Relays, TcpIgnoresAnEntryOfTheOtherFamily) {
    testing_support::socks5_test_server server;
    const uint32_t id = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
    start_tcp();
    uint16_t port;
    const int client = bound_client(SOCK_STREAM, port, id, 80);
    connection_info entry = *find_connection(transport::tcp, port, family_filter::either);
    entry.family = ip_family::v6;
    ASSERT_EQ(inet_pton(AF_INET6, "::1", entry.client_address.data()), 1);
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", entry.real_destination.data()), 1);
    write_connection_entry(entry);
    ASSERT_TRUE(connect_to(client, 34010));
    expect_turned_away(client, server);
}

// Stop cuts relayed connections whose answer is still under way short, with
// a reset the program cannot take for a complete answer, and joins their
// threads, also where ending their sockets wakes no waiting direction (as on
// some platforms): each direction then sees the stop at its next re-check.
TEST_F(Relays, TcpStopResetsOpenConnections) {
    // One byte of answer shows the connection carried; then both directions wait.
    testing_support::socks5_test_server server(1, true, testing_support::answer_end::kept_open);
    for (const bool stop_wakes_nothing : {false, true}) {
        SCOPED_TRACE(stop_wakes_nothing ? "the stop's shutdown wakes nothing" : "the stop's shutdown wakes");
        relay_run row;
        ASSERT_TRUE(row.start_tcp());
        set_tcp_relay_faults({.stop_wakes_nothing = stop_wakes_nothing});
        const uint32_t id = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
        uint16_t port;
        const int fd = bound_client(SOCK_STREAM, port, id, 80);
        ASSERT_TRUE(connect_to(fd, 34010));
        char byte;
        ASSERT_EQ(recv(fd, &byte, 1, 0), 1);
        row.stop();
        EXPECT_TRUE(wait_until_no_live_workers(milliseconds(0)));
        EXPECT_EQ(read_rest(fd, milliseconds(10000)).end, stream_end::reset);
        close(fd);
    }
}

// A program may pause reading for as long as it likes, past the set-up
// limit (made short here): the relay waits for it to take the answer again
// and passes on every byte and the end of stream.
TEST_F(Relays, TcpWaitsForAProgramThatPausesReading) {
    constexpr uint64_t size = 16ull << 20;  // more than the sockets on the way hold
    testing_support::socks5_test_server server(size, true, testing_support::answer_end::orderly);
    set_tcp_relay_setup_limit_ms(100);
    const uint32_t id = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
    start_tcp();
    uint16_t port;
    const int fd = bound_client(SOCK_STREAM, port, id, 80);
    read_slowly(fd);
    const uint64_t checks_before = tcp_relay_event_counts().full_checks;
    ASSERT_TRUE(connect_to(fd, 34010));
    // The program reads nothing until the relay has waited a whole re-check,
    // longer than the set-up limit, for it to take bytes.
    ASSERT_TRUE(wait_for([&] { return tcp_relay_event_counts().full_checks > checks_before; }));
    const stream_rest got = read_to_the_end(fd);
    close(fd);
    EXPECT_EQ(got.end, stream_end::orderly);
    EXPECT_EQ(got.bytes.size(), size);
    EXPECT_TRUE(got.bytes == answer_of(size)) << "the answer, whole and in order";
}

// A connection whose answer the relay has passed on whole (every byte and
// the end of stream are in the program's socket) is complete for the
// program, which may still be reading it: a stop ends it in order, not with
// a reset that would throw away what the program has not read yet. Also
// when bytes the program sent wait unread in the relay, because the proxy
// takes nothing more: closing a socket that holds unread bytes resets. The
// proxy's side, whose request direction the stop cuts short, is reset.
TEST_F(Relays, TcpStopEndsAConnectionWithACompleteAnswerInOrder) {
    constexpr uint64_t size = 128u << 10;  // far more than the program's receive buffer holds
    constexpr bool reads_nothing = false;
    testing_support::socks5_test_server reads(size, true, testing_support::answer_end::orderly);
    testing_support::socks5_test_server deaf(size, true, testing_support::answer_end::orderly, reads_nothing);
    for (const bool program_bytes_unread : {false, true}) {
        SCOPED_TRACE(program_bytes_unread ? "the program's bytes wait unread in the relay" : "the relay read all");
        relay_run row;
        ASSERT_TRUE(row.start_tcp());
        auto& server = program_bytes_unread ? deaf : reads;
        const uint32_t id = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
        uint16_t port;
        const int fd = bound_client(SOCK_STREAM, port, id, 80);
        read_slowly(fd);
        const uint64_t answers_before = tcp_relay_event_counts().answers_passed_on;
        ASSERT_TRUE(connect_to(fd, 34010));
        ASSERT_TRUE(wait_for([&] { return tcp_relay_event_counts().answers_passed_on > answers_before; }));
        if (program_bytes_unread) {
            // The program sends until the relay waits for the proxy to take
            // bytes; whatever it sends from then on stays in the relay unread.
            const std::vector<uint8_t> chunk(65536, 'u');
            const uint64_t room_waits_before = tcp_relay_event_counts().room_waits;
            for (int i = 0; i < 1024 && tcp_relay_event_counts().room_waits == room_waits_before; ++i) {
                ASSERT_EQ(send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chunk.size()));
                ASSERT_TRUE(wait_until_acknowledged(fd, milliseconds(10000)));
            }
            ASSERT_GT(tcp_relay_event_counts().room_waits, room_waits_before);
            ASSERT_EQ(send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chunk.size()));
            ASSERT_TRUE(wait_until_acknowledged(fd, milliseconds(10000)));
            ASSERT_TRUE(wait_until_unread_at_port(34010, milliseconds(10000)));
        }
        const size_t sessions_before = server.sessions().size();
        row.stop();
        const stream_rest got = read_to_the_end(fd);
        close(fd);
        EXPECT_EQ(got.end, stream_end::orderly);
        EXPECT_EQ(got.bytes.size(), size);
        EXPECT_TRUE(got.bytes == answer_of(size)) << "the answer, whole and in order";
        ASSERT_TRUE(wait_for([&] { return server.sessions().size() > sessions_before; }));
        EXPECT_TRUE(server.sessions().back().client_reset) << "the proxy's side";
    }
}

// A proxy that takes the connection and never answers the handshake fails
// it once the set-up limit (made short here) has passed: the program's
// connection is reset.
TEST_F(Relays, TcpGivesUpAHandshakeTheProxyNeverAnswers) {
    silent_proxy proxy;
    ASSERT_NE(proxy.port(), 0);
    set_tcp_relay_setup_limit_ms(200);
    const uint32_t id = VQBridge_AddProxyConfig(1, "127.0.0.1", proxy.port());
    start_tcp();
    uint16_t port;
    const int fd = bound_client(SOCK_STREAM, port, id, 80);
    ASSERT_TRUE(connect_to(fd, 34010));
    const stream_rest got = read_to_the_end(fd);
    close(fd);
    EXPECT_EQ(got.end, stream_end::reset);
    EXPECT_TRUE(got.bytes.empty());
}

// The library's own stop ends every wait of a relayed connection within the
// stop's bounded wait for the relay thread, so that the next start is not
// refused for threads of this run: a direction waiting for a program that
// reads nothing to take bytes, and a handshake waiting for a proxy that
// never answers. Also where ending the sockets wakes no waiting call, as on
// Windows a shutdown wakes no receive; no shutdown wakes a waiting send.
class RelayStops : public testing::Test {
protected:
    void TearDown() override { set_tcp_relay_faults({}); }
};

TEST_F(RelayStops, StopEndsEveryWaitWithinItsOwnWait) {
    enum class waiting { for_the_program_to_read, for_the_handshake_reply };
    for (const waiting what : {waiting::for_the_program_to_read, waiting::for_the_handshake_reply}) {
        for (const bool stop_wakes_nothing : {false, true}) {
            SCOPED_TRACE(std::string(what == waiting::for_the_program_to_read ? "the program reads nothing"
                                                                              : "the proxy never answers") +
                         (stop_wakes_nothing ? ", the stop's shutdown wakes nothing" : ""));
            const bool program_reads_nothing = what == waiting::for_the_program_to_read;
            testing_support::library_run run;
            set_tcp_relay_faults({.stop_wakes_nothing = stop_wakes_nothing});
            // An answer far larger than the sockets on the way hold, or no answer at all.
            testing_support::socks5_test_server answers(64ull << 20, true, testing_support::answer_end::kept_open);
            silent_proxy silent;
            ASSERT_NE(silent.port(), 0);
            // Added once running, so that no UDP relay starts: its association
            // would take the silent proxy's connection first.
            ASSERT_EQ(VQBridge_Start(), 1);
            const uint32_t id =
                VQBridge_AddProxyConfig(1, "127.0.0.1", program_reads_nothing ? answers.port() : silent.port());
            uint16_t port;
            const int fd = bound_client(SOCK_STREAM, port, id, 80);
            read_slowly(fd);
            const uint64_t room_waits_before = tcp_relay_event_counts().room_waits;
            ASSERT_TRUE(connect_to(fd, 34010));
            if (program_reads_nothing) {
                ASSERT_TRUE(wait_for([&] { return tcp_relay_event_counts().room_waits > room_waits_before; }));
            } else {
                ASSERT_TRUE(silent.take_greeting());
            }
            EXPECT_EQ(VQBridge_Stop(), 1);
            EXPECT_TRUE(wait_until_no_live_workers(milliseconds(0))) << "a thread of the run outlived the stop";
            EXPECT_EQ(read_to_the_end(fd).end, stream_end::reset);
            close(fd);
            EXPECT_EQ(VQBridge_Start(), 1) << "a start after the stop";
            EXPECT_EQ(VQBridge_Stop(), 1);
        }
    }
}

TEST_F(Relays, UdpDatagramsTravelThroughTheAssociationAndBack) {
    testing_support::socks5_test_server server;
    const uint32_t id = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
    start_udp();
    ASSERT_TRUE(log_capture::has("UDP relay listening on port 34011"));
    testing_support::udp_program program({.destination = real_destination, .real_port = 5353, .config_id = id});
    ASSERT_TRUE(program.ok());
    ASSERT_TRUE(program.send("ping"));
    EXPECT_EQ(program.receive(), "ping from 93.184.216.34:5353");
    const auto datagrams = server.datagrams();
    ASSERT_FALSE(datagrams.empty());
    EXPECT_EQ(datagrams[0], (std::vector<uint8_t>{0, 0, 0, 1, 93, 184, 216, 34, 0x14, 0xe9, 'p', 'i', 'n', 'g'}));

    // The largest payload goes; one byte more is dropped.
    std::vector<uint8_t> big(max_udp_payload + 1, 'b');
    ASSERT_TRUE(program.send_bytes(big, real_destination, 5353));
    ASSERT_TRUE(program.send_bytes(std::span(big).first(max_udp_payload), real_destination, 5353));
    std::vector<uint8_t> back;
    std::string peer;
    ASSERT_TRUE(program.receive_bytes(back, peer));
    EXPECT_EQ(back.size(), max_udp_payload);
    EXPECT_EQ(peer, "93.184.216.34:5353");
}

// The retry interval after the proxy closed the association passes on the
// test's clock.
TEST_F(Relays, UdpReassociatesAfterTheProxyClosesTheControlConnection) {
    static std::atomic<uint64_t> now{1'000'000};
    set_tick_source([] { return now.load(); });
    testing_support::socks5_test_server server;
    const uint32_t id = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
    start_udp();
    server.close_associations();
    const std::string closed = "[UDP RELAY] TCP control connection closed for proxy 127.0.0.1:" + std::to_string(server.port());
    for (int i = 0; i < 300 && !log_capture::has(closed); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(log_capture::has(closed));
    testing_support::udp_program program({.destination = real_destination, .real_port = 53, .config_id = id});
    ASSERT_TRUE(program.ok());
    // Within the retry interval the datagram is dropped without a try; after
    // it, the next datagram associates again.
    now += 4999;
    ASSERT_TRUE(program.send("early"));
    const std::string not_established = "[UDP RELAY] Cannot send - UDP ASSOCIATE not established for 127.0.0.1:" +
                                        std::to_string(server.port());
    for (int i = 0; i < 300 && !log_capture::has(not_established); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(log_capture::has(not_established));
    EXPECT_EQ(server.accepted(), 1u);
    now += 1;
    ASSERT_TRUE(program.send("x"));
    EXPECT_EQ(program.receive(), "x from 93.184.216.34:53");
    EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(Relays, UdpWithoutAConfigLogsTheClientPort) {
    testing_support::socks5_test_server server;
    const uint32_t id = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
    start_udp();
    VQBridge_DeleteProxyConfig(id);  // the association is released by the relay thread
    testing_support::udp_program program({.destination = real_destination, .real_port = 53, .config_id = id});
    ASSERT_TRUE(program.ok());
    ASSERT_TRUE(program.send("x"));
    const std::string line = "[UDP RELAY] No proxy config for port " + std::to_string(program.port());
    for (int i = 0; i < 300 && !log_capture::has(line); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(log_capture::has(line));
}

}  // namespace
}  // namespace vqb
