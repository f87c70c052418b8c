// The UDP relay: which destination a program's datagram goes to, which program
// and peer a datagram from the association reaches, for IPv4 and IPv6 flows,
// sockets with several peers, flows that share a remote, replies that carry a
// name, and datagrams no flow may get. The proxy is our test server, which
// reflects what it receives and sends replies the test makes. Programs send
// and receive as the packet engine hands datagrams over (udp_program).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_cache.h"
#include "engine/connection_table.h"
#include "engine/packet_filter.h"
#include "relay/udp_relay.h"
#include "runtime/tick_clock.h"
#include "socks5_udp.h"
#include "testing/manual_clock.h"
#include "testing/packet_builder.h"
#include "testing/relay_harness.h"
#include "testing/socks5_test_server.h"
#include "testing/test_log_capture.h"
#include "vq_bridge_core.h"

namespace vqb {
namespace {

using socks5::bytes;
using testing_support::peer_text;
using testing_support::udp_program;

bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }

// Reverse names as the DNS part learns them from a program's lookups.
void learn_name(const std::string& address, const char* name) {
    uint8_t raw[16];
    if (inet_pton(AF_INET, address.c_str(), raw) == 1)
        dns_reverse_put_v4(raw, name, 3600);
    else if (inet_pton(AF_INET6, address.c_str(), raw) == 1)
        dns_reverse_put_v6(raw, name, 3600);
}

class BridgeUdpRelay : public testing::Test {
protected:
    void SetUp() override {
        manual_now_ms = 1'000'000;
        set_tick_source(&manual_now);
        config = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
        ASSERT_TRUE(run.start_udp());
    }
    void TearDown() override {
        run.stop();
        set_tick_source(nullptr);
    }

    // A program's socket with one destination; each one's activity is later
    // than the last one's.
    udp_program& program(const std::string& destination, uint16_t real_port, const std::string& client = "127.0.0.1") {
        programs.push_back(std::make_unique<udp_program>(
            testing_support::program_flow{
                .destination = destination, .real_port = real_port, .config_id = config, .client = client}));
        EXPECT_TRUE(programs.back()->ok()) << destination;
        return *programs.back();
    }
    // Sends from the program to its first destination, one clock step after
    // everything before.
    static void send_from(udp_program& p, std::string_view payload) {
        manual_now_ms += 10;
        ASSERT_TRUE(p.send(payload));
    }
    // What the program sent reaches the proxy and, reflected, comes back to it
    // from the destination it went to.
    static void round_trip(udp_program& p, std::string_view payload) {
        send_from(p, payload);
        EXPECT_EQ(p.receive(), std::string(payload) + " from " + peer_text(p.flow().destination, p.flow().real_port));
    }
    void reply(const bytes& datagram) { ASSERT_TRUE(server.send_datagram(datagram)); }
    static bytes reply_from(const std::string& host, uint16_t port, std::string_view payload) {
        return socks5::udp_datagram(host, port, text(payload));
    }

    testing_support::socks5_test_server server;
    testing_support::relay_run run;
    uint32_t config = 0;
    std::vector<std::unique_ptr<udp_program>> programs;
};

// One socket, three peers: every datagram goes to its own destination and
// every reply, reflected or made by the proxy in another order (one of no
// payload too), reaches the program from its own peer.
TEST_F(BridgeUdpRelay, OneSocketTalksToSeveralPeers) {
    udp_program& p = program("1.1.1.1", 5000);
    ASSERT_TRUE(p.add_destination("2.2.2.2", 6000));
    ASSERT_TRUE(p.add_destination("3.3.3.3", 7000));
    const struct {
        const char* address;
        uint16_t port;
    } peers[] = {{"1.1.1.1", 5000}, {"2.2.2.2", 6000}, {"3.3.3.3", 7000}};
    for (const auto& peer : peers) {
        const std::string payload = std::string("to ") + peer.address;
        ASSERT_TRUE(p.send_to(payload, peer.address, peer.port));
        EXPECT_EQ(p.receive(), payload + " from " + peer_text(peer.address, peer.port));
    }
    const auto datagrams = server.datagrams();
    ASSERT_EQ(datagrams.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(datagrams[i], reply_from(peers[i].address, peers[i].port, std::string("to ") + peers[i].address));
    for (const size_t i : {2, 0, 1}) {
        reply(reply_from(peers[i].address, peers[i].port, "answer"));
        EXPECT_EQ(p.receive(), "answer from " + peer_text(peers[i].address, peers[i].port));
    }
    // A reply of no payload is the peer's name alone.
    reply(reply_from(peers[1].address, peers[1].port, ""));
    EXPECT_EQ(p.receive(), " from " + peer_text(peers[1].address, peers[1].port));
}

TEST_F(BridgeUdpRelay, Ipv6FlowsTravelWithTheirAddressOrNameAndComeBack) {
    learn_name("2001:db8::6", "six.test");
    udp_program& plain = program("2001:db8::5", 5353, "::1");
    round_trip(plain, "by address");
    udp_program& named = program("2001:db8::6", 443, "::1");
    round_trip(named, "by name");
    const auto datagrams = server.datagrams();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0], reply_from("2001:db8::5", 5353, "by address"));
    EXPECT_EQ(datagrams[1], reply_from("six.test", 443, "by name"));
    // Replies the proxy makes find the flows the same ways.
    reply(reply_from("2001:db8::5", 5353, "to plain"));
    EXPECT_EQ(plain.receive(), "to plain from [2001:db8::5]:5353");
    reply(reply_from("six.test", 443, "to named"));
    EXPECT_EQ(named.receive(), "to named from [2001:db8::6]:443");
    reply(reply_from("2001:db8::5", 5353, ""));  // no payload: the peer's name alone
    EXPECT_EQ(plain.receive(), " from [2001:db8::5]:5353");
}

TEST_F(BridgeUdpRelay, ARemoteSharedByTwoProgramsAnswersTheOneActiveLast) {
    udp_program& first = program("93.184.216.34", 3478);
    udp_program& second = program("93.184.216.34", 3478);
    round_trip(first, "first");
    round_trip(second, "second");
    reply(reply_from("93.184.216.34", 3478, "to second"));
    EXPECT_EQ(second.receive(), "to second from 93.184.216.34:3478");
    round_trip(first, "first again");
    reply(reply_from("93.184.216.34", 3478, "to first"));
    EXPECT_EQ(first.receive(), "to first from 93.184.216.34:3478");
    EXPECT_EQ(second.receive(MSG_DONTWAIT), "(nothing)");
}

// A datagram to port 443 goes by the name the program looked up; a reply that
// carries that name goes back to the flow that sent it, whatever flows were
// active since, and among flows that sent the same name to the one active last.
TEST_F(BridgeUdpRelay, ANameReplyFindsTheFlowThatSentTheName) {
    learn_name("93.184.216.34", "named.test");
    learn_name("93.184.216.40", "named.test");  // a second address of the name
    udp_program& named = program("93.184.216.34", 443);
    round_trip(named, "named");
    udp_program& same_address_other_port = program("93.184.216.34", 80);
    round_trip(same_address_other_port, "port 80");
    udp_program& same_address_port_444 = program("93.184.216.34", 444);
    round_trip(same_address_port_444, "port 444");
    const auto datagrams = server.datagrams();
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(datagrams[0], reply_from("named.test", 443, "named"));
    EXPECT_EQ(datagrams[1], reply_from("93.184.216.34", 80, "port 80"));
    EXPECT_EQ(datagrams[2], reply_from("93.184.216.34", 444, "port 444"));

    reply(reply_from("named.test", 443, "by name"));
    EXPECT_EQ(named.receive(), "by name from 93.184.216.34:443");
    reply(reply_from("93.184.216.34", 443, "by address"));
    EXPECT_EQ(named.receive(), "by address from 93.184.216.34:443");

    udp_program& other_address = program("93.184.216.40", 443);
    round_trip(other_address, "other address");
    reply(reply_from("named.test", 443, "to the latest"));
    EXPECT_EQ(other_address.receive(), "to the latest from 93.184.216.40:443");
    round_trip(named, "named again");
    reply(reply_from("named.test", 443, "back to the first"));
    EXPECT_EQ(named.receive(), "back to the first from 93.184.216.34:443");
    EXPECT_EQ(other_address.receive(MSG_DONTWAIT), "(nothing)");
}

// Each reply below must reach no program. Every one is followed by a reply
// the flow does get: datagrams on loopback keep their order, so the flow's
// next datagram shows that the one before it was dropped.
TEST_F(BridgeUdpRelay, RepliesNoFlowMayGetAreDropped) {
    learn_name("93.184.216.34", "named.test");
    udp_program& flow = program("93.184.216.34", 443);
    round_trip(flow, "hello");
    const bytes good = reply_from("93.184.216.34", 443, "");
    struct {
        const char* what;
        bytes datagram;
    } cases[] = {
        {"fragment 1", socks5::udp_datagram("93.184.216.34", 443, text("frag"), 1)},
        {"name no flow sent", reply_from("other.test", 443, "unknown name")},
        {"the flow's name on another port", reply_from("named.test", 444, "other port")},
        {"address of no flow", reply_from("93.184.216.35", 443, "unknown address")},
        {"the flow's address on another port", reply_from("93.184.216.34", 444, "other port")},
        {"the flow's address as IPv6", reply_from("5db8:d822::", 443, "other family")},
        {"nine bytes", bytes(good.begin(), good.begin() + 9)},
        {"IPv6 header cut short", bytes(22 - 1, 0)},
        {"unknown address type", bytes{0, 0, 0, 5, 1, 2, 3, 4, 1, 0xbb, 'x'}},
        {"name longer than the datagram", bytes{0, 0, 0, 3, 40, 'n', 'a', 'm', 'e', 0, 0}},
    };
    cases[7].datagram[3] = 4;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        reply(cases[i].datagram);
        const std::string marker = "marker " + std::to_string(i);
        reply(reply_from("93.184.216.34", 443, marker));
        EXPECT_EQ(flow.receive(), marker + " from 93.184.216.34:443");
    }
    // Once the flow goes by address (its name forgotten), a reply by the name
    // it sent before finds it no more.
    dns_clear_tables();
    round_trip(flow, "by address now");
    EXPECT_EQ(server.datagrams().back(), reply_from("93.184.216.34", 443, "by address now"));
    reply(reply_from("named.test", 443, "by the old name"));
    reply(reply_from("93.184.216.34", 443, "last marker"));
    EXPECT_EQ(flow.receive(), "last marker from 93.184.216.34:443");
}

// A reply cut short reaches nobody, even where what the previous reply left in
// the relay's buffer would complete it. Each is sent after the same reply
// whole, which its flow gets, and followed by that reply again, which it gets
// next: the cut one was dropped.
TEST_F(BridgeUdpRelay, RepliesCutShortReachNobody) {
    learn_name("93.184.216.34", "named.test");
    learn_name("93.184.216.36", "x");
    udp_program& by_address = program("93.184.216.35", 443);
    udp_program& six = program("2001:db8::5", 443, "::1");
    udp_program& by_name = program("93.184.216.34", 443);
    udp_program& short_name = program("93.184.216.36", 443);
    for (udp_program* p : {&by_address, &six, &by_name, &short_name}) round_trip(*p, "hello");
    const struct {
        const char* what;
        udp_program& flow;
        const char* host;  // as the reply names it
        size_t cut;
    } cases[] = {
        {"an IPv4 header of 9 bytes", by_address, "93.184.216.35", 9},
        {"an IPv6 header of 21 bytes", six, "2001:db8::5", 21},
        {"a name cut after 12 bytes", by_name, "named.test", 12},
        // A whole header (name "x") with no payload, or with one byte of it:
        // under the 10 bytes of the smallest reply.
        {"8 bytes", short_name, "x", 8},
        {"9 bytes", short_name, "x", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes whole = reply_from(c.host, 443, "ab");
        const std::string expected = "ab from " + peer_text(c.flow.flow().destination, 443);
        reply(whole);
        EXPECT_EQ(c.flow.receive(), expected);
        reply(bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.cut)));
        reply(whole);
        EXPECT_EQ(c.flow.receive(), expected);
    }
}

// Only the proxy's relay address may answer on the association: the same
// datagram from another port of its host, or from its port on another host,
// reaches no program.
TEST_F(BridgeUdpRelay, RepliesFromAnotherSenderThanTheProxysRelayAreDropped) {
    udp_program& flow = program("93.184.216.34", 5000);
    round_trip(flow, "hello");
    const sockaddr_in association = server.association_address();
    ASSERT_NE(association.sin_port, 0);
    const bytes forged = reply_from("93.184.216.34", 5000, "forged");
    const struct {
        const char* what;
        const char* address;
        uint16_t port;
    } senders[] = {{"another port of the proxy's host", "127.0.0.1", 0},
                   {"the proxy's port on another host", "127.0.0.2", server.udp_port()}};
    for (size_t i = 0; i < std::size(senders); ++i) {
        SCOPED_TRACE(senders[i].what);
        const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(senders[i].port);
        from.sin_addr.s_addr = inet_addr(senders[i].address);
        ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        ASSERT_EQ(sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&association),
                         sizeof association),
                  static_cast<ssize_t>(forged.size()));
        close(stranger);
        const std::string marker = "marker " + std::to_string(i);
        reply(reply_from("93.184.216.34", 5000, marker));
        EXPECT_EQ(flow.receive(), marker + " from 93.184.216.34:5000");
    }
}

// The engine names the destination after every datagram; the relay sends a
// datagram on only when that names a proxied destination of its source port.
// Each case is followed by a datagram that does go, and the proxy sees only those.
TEST_F(BridgeUdpRelay, DatagramsNamingNoProxiedDestinationOfTheirPortAreNotSent) {
    udp_program& flow = program("93.184.216.34", 5000);
    udp_program& other = program("93.184.216.35", 6000);
    connection_info direct = *find_connection(transport::udp, flow.port(), family_filter::either);
    ASSERT_EQ(inet_pton(AF_INET, "192.168.1.255", direct.real_destination.data()), 1);
    direct.real_port = 9999;
    direct.direct = true;
    write_connection_entry(direct);
    const struct {
        const char* what;
        std::string payload;
        const char* destination;
        uint16_t port;
    } cases[] = {
        {"another port of the destination", "wrong port", "93.184.216.34", 5001},
        {"another address on the destination's port", "wrong address", "93.184.216.33", 5000},
        {"another socket's destination", "other socket", "93.184.216.35", 6000},
        {"a direct destination of the socket", "direct", "192.168.1.255", 9999},
        {"no payload", "", "93.184.216.34", 5000},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_TRUE(flow.send_to(cases[i].payload, cases[i].destination, cases[i].port));
        round_trip(flow, "marker " + std::to_string(i));
    }
    // Shorter than a destination's name.
    ASSERT_EQ(send(flow.fd(), "\x5d\xb8\xd8\x22\x13", 5, 0), 5);
    round_trip(flow, "after a short one");
    round_trip(other, "the other socket's own");
    std::vector<bytes> expected;
    for (size_t i = 0; i < std::size(cases); ++i)
        expected.push_back(reply_from("93.184.216.34", 5000, "marker " + std::to_string(i)));
    expected.push_back(reply_from("93.184.216.34", 5000, "after a short one"));
    expected.push_back(reply_from("93.184.216.35", 6000, "the other socket's own"));
    EXPECT_EQ(server.datagrams(), expected);
}

// A program's datagram is sent on only from a peer of its flow: its client,
// its destination (the engine exchanges the addresses) or loopback. A host
// that uses the client's port is turned away, also when it shares the
// client's or the destination's /64, and its datagram is no activity of the
// flow: that entry ages out as if it had never come (so it can neither be kept
// alive nor steer which destination the limit forgets), while the client's
// own datagram keeps its entry.
TEST_F(BridgeUdpRelay, DatagramsFromHostsOutsideTheFlowAreNotSentAndKeepNoEntryAlive) {
    ASSERT_TRUE(testing_support::add_stranger_addresses());
    const auto& cases = testing_support::stranger_cases;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.stranger);
        // The stranger's socket, with an entry under its port that names the
        // real client (and a port of the destination no reply is sent from).
        udp_program stranger({.destination = c.destination, .real_port = 6000, .config_id = config, .client = c.stranger});
        ASSERT_TRUE(stranger.ok());
        ASSERT_TRUE(testing_support::write_flow_entry(
            SOCK_DGRAM, {.destination = c.destination, .real_port = 6000, .config_id = config, .client = c.client},
            stranger.port()));
        udp_program& client = program(c.destination, 5000, c.client);
        manual_now_ms += connection_idle_limit_ms - 1000;
        ASSERT_TRUE(stranger.send("from a stranger"));
        round_trip(client, "from the client " + std::to_string(i));  // after the stranger's, in order on loopback
        manual_now_ms += 2000;
        sweep_connections(connection_idle_limit_ms);
        const ip_family family = std::string(c.client).find(':') == std::string::npos ? ip_family::v4 : ip_family::v6;
        EXPECT_FALSE(find_udp_flow(stranger.port(), {family, address_of(family, c.destination), 6000}));
        EXPECT_TRUE(find_udp_flow(client.port(), {family, address_of(family, c.destination), 5000}));
    }
    std::vector<bytes> expected;
    for (size_t i = 0; i < std::size(cases); ++i)
        expected.push_back(reply_from(cases[i].destination, 5000, "from the client " + std::to_string(i)));
    EXPECT_EQ(server.datagrams(), expected);
}

// A datagram from loopback is served whatever client address the flow's
// entry names: the engine hands a flow's first datagram over on loopback.
// (Its answer goes to the client the entry names; a program of the test's own
// after each shows that the relay has read it.)
TEST_F(BridgeUdpRelay, APeerOnLoopbackIsServed) {
    const struct {
        const char* loopback;
        const char* client;  // as the entry names it
        const char* destination;
        const char* marker_client;
    } cases[] = {{"127.0.0.2", "10.9.9.1", "93.184.216.34", "127.0.0.1"},
                 {"::1", "2001:db8:1::1", "2001:db8:2::1", "::1"}};
    std::vector<bytes> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loopback);
        udp_program& p = program(c.destination, 5000, c.loopback);
        ASSERT_TRUE(testing_support::write_flow_entry(
            SOCK_DGRAM, {.destination = c.destination, .real_port = 5000, .config_id = config, .client = c.client},
            p.port()));
        send_from(p, "from loopback");
        round_trip(program(c.destination, 6000, c.marker_client), "marker");
        expected.push_back(reply_from(c.destination, 5000, "from loopback"));
        expected.push_back(reply_from(c.destination, 6000, "marker"));
    }
    EXPECT_EQ(server.datagrams(), expected);
}

// A byte the proxy sends on the association's control connection is read and
// dropped: the relay goes back to waiting (its waits end at their time limit
// again, instead of finding the connection readable without end) and the
// association still carries datagrams.
TEST_F(BridgeUdpRelay, BytesOnTheControlConnectionAreReadAndDropped) {
    udp_program& flow = program("93.184.216.34", 5000);
    round_trip(flow, "before");
    const udp_relay_wakeups before = udp_relay_wakeup_counts();
    server.send_on_control_connections(bytes{0x42});
    udp_relay_wakeups now = before;
    for (int i = 0; i < 500 && now.idle < before.idle + 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = udp_relay_wakeup_counts();
    }
    EXPECT_GE(now.idle, before.idle + 3) << "the relay never waited to its time limit again";
    EXPECT_LE(now.ready, before.ready + 2);
    round_trip(flow, "after");
    EXPECT_EQ(server.accepted(), 1u);
    EXPECT_FALSE(log_capture::has("[UDP RELAY] TCP control connection closed for proxy 127.0.0.1:" +
                                  std::to_string(server.port())));
}

}  // namespace
}  // namespace vqb
