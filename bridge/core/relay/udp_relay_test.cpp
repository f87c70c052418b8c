// The UDP relay's way back: which program a datagram from the association
// reaches, for IPv4 and IPv6 flows, flows that share a remote, replies that
// carry a name, and replies no flow may get. The proxy is our test server,
// which reflects what it receives and sends replies the test makes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "dns/dns_cache.h"
#include "engine/packet_filter.h"
#include "runtime/tick_clock.h"
#include "socks5_udp.h"
#include "testing/relay_harness.h"
#include "testing/socks5_test_server.h"
#include "vq_bridge_core.h"

namespace vqb {
namespace {

using socks5::bytes;
using testing_support::program_flow;

std::atomic<uint64_t> clock_ms{1'000'000};
uint64_t test_clock() { return clock_ms.load(); }

bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }

// Reverse names as the DNS part learns them from a program's lookups.
void learn_name(const std::string& address, const char* name) {
    uint8_t raw[16];
    if (inet_pton(AF_INET, address.c_str(), raw) == 1)
        dns_reverse_put_v4(raw, name, 3600);
    else if (inet_pton(AF_INET6, address.c_str(), raw) == 1)
        dns_reverse_put_v6(raw, name, 3600);
}

class UdpRelayReplies : public testing::Test {
protected:
    void SetUp() override {
        set_tick_source(&test_clock);
        config = VQBridge_AddProxyConfig(1, "127.0.0.1", server.port());
        ASSERT_TRUE(run.start_udp());
    }
    void TearDown() override {
        run.stop();
        for (int fd : sockets) close(fd);
        set_tick_source(nullptr);
    }

    // A program's socket aimed at the relay; each one's activity is later
    // than the last one's.
    int program(const std::string& destination, uint16_t real_port, const std::string& client = "127.0.0.1") {
        uint16_t port;
        const int fd = testing_support::program_socket(
            SOCK_DGRAM, {.destination = destination, .real_port = real_port, .config_id = config, .client = client},
            port);
        EXPECT_GE(fd, 0) << destination;
        EXPECT_TRUE(testing_support::connect_to(fd, client, udp_relay_port));
        sockets.push_back(fd);
        return fd;
    }
    // Sends from the program, one clock step after everything before.
    void send_from(int fd, std::string_view payload) {
        clock_ms += 10;
        ASSERT_EQ(send(fd, payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
    }
    static std::string next_datagram(int fd, int flags = 0) {
        char buffer[2048];
        const ssize_t n = recv(fd, buffer, sizeof buffer, flags);
        return n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : "(nothing)";
    }
    // What the program sent reaches the proxy and, reflected, comes back to it.
    void round_trip(int fd, std::string_view payload) {
        send_from(fd, payload);
        EXPECT_EQ(next_datagram(fd), payload);
    }
    void reply(const bytes& datagram) { ASSERT_TRUE(server.send_datagram(datagram)); }
    static bytes reply_from(const std::string& host, uint16_t port, std::string_view payload) {
        return socks5::udp_datagram(host, port, text(payload));
    }

    testing_support::socks5_test_server server;
    testing_support::relay_run run;
    uint32_t config = 0;
    std::vector<int> sockets;
};

TEST_F(UdpRelayReplies, Ipv6FlowsTravelWithTheirAddressOrNameAndComeBack) {
    learn_name("2001:db8::6", "six.test");
    const int plain = program("2001:db8::5", 5353, "::1");
    round_trip(plain, "by address");
    const int named = program("2001:db8::6", 443, "::1");
    round_trip(named, "by name");
    const auto datagrams = server.datagrams();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0], reply_from("2001:db8::5", 5353, "by address"));
    EXPECT_EQ(datagrams[1], reply_from("six.test", 443, "by name"));
    // Replies the proxy makes find the flows the same ways.
    reply(reply_from("2001:db8::5", 5353, "to plain"));
    EXPECT_EQ(next_datagram(plain), "to plain");
    reply(reply_from("six.test", 443, "to named"));
    EXPECT_EQ(next_datagram(named), "to named");
}

TEST_F(UdpRelayReplies, ARemoteSharedByTwoProgramsAnswersTheOneActiveLast) {
    const int first = program("93.184.216.34", 3478);
    const int second = program("93.184.216.34", 3478);
    round_trip(first, "first");
    round_trip(second, "second");
    reply(reply_from("93.184.216.34", 3478, "to second"));
    EXPECT_EQ(next_datagram(second), "to second");
    round_trip(first, "first again");
    reply(reply_from("93.184.216.34", 3478, "to first"));
    EXPECT_EQ(next_datagram(first), "to first");
    EXPECT_EQ(next_datagram(second, MSG_DONTWAIT), "(nothing)");
}

// A datagram to port 443 goes by the name the program looked up; a reply that
// carries that name goes back to the flow that sent it, whatever flows were
// active since, and among flows that sent the same name to the one active last.
TEST_F(UdpRelayReplies, ANameReplyFindsTheFlowThatSentTheName) {
    learn_name("93.184.216.34", "named.test");
    learn_name("93.184.216.40", "named.test");  // a second address of the name
    const int named = program("93.184.216.34", 443);
    round_trip(named, "named");
    const int same_address_other_port = program("93.184.216.34", 80);
    round_trip(same_address_other_port, "port 80");
    const auto datagrams = server.datagrams();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0], reply_from("named.test", 443, "named"));
    EXPECT_EQ(datagrams[1], reply_from("93.184.216.34", 80, "port 80"));

    reply(reply_from("named.test", 443, "by name"));
    EXPECT_EQ(next_datagram(named), "by name");
    reply(reply_from("93.184.216.34", 443, "by address"));
    EXPECT_EQ(next_datagram(named), "by address");

    const int other_address = program("93.184.216.40", 443);
    round_trip(other_address, "other address");
    reply(reply_from("named.test", 443, "to the latest"));
    EXPECT_EQ(next_datagram(other_address), "to the latest");
    round_trip(named, "named again");
    reply(reply_from("named.test", 443, "back to the first"));
    EXPECT_EQ(next_datagram(named), "back to the first");
    EXPECT_EQ(next_datagram(other_address, MSG_DONTWAIT), "(nothing)");
}

// Each reply below must reach no program. Every one is followed by a reply
// the flow does get: datagrams on loopback keep their order, so the flow's
// next datagram shows that the one before it was dropped.
TEST_F(UdpRelayReplies, RepliesNoFlowMayGetAreDropped) {
    learn_name("93.184.216.34", "named.test");
    const int flow = program("93.184.216.34", 443);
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
        {"nine bytes", bytes(good.begin(), good.begin() + 9)},
        {"IPv6 header cut short", bytes(22 - 1, 0)},
        {"unknown address type", bytes{0, 0, 0, 5, 1, 2, 3, 4, 1, 0xbb, 'x'}},
        {"name longer than the datagram", bytes{0, 0, 0, 3, 40, 'n', 'a', 'm', 'e', 0, 0}},
    };
    cases[5].datagram[3] = 4;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        reply(cases[i].datagram);
        const std::string marker = "marker " + std::to_string(i);
        reply(reply_from("93.184.216.34", 443, marker));
        EXPECT_EQ(next_datagram(flow), marker);
    }
}

}  // namespace
}  // namespace vqb
