// IP Helper's tables, IPv4 and IPv6, and the image-name query, on Windows
// (here: under Wine, whose tables carry no owning process ids), and the
// packet engine asking them.
#include "base/socket_headers.h"
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "owner/owner_lookup.h"
#include "owner/owner_tables.h"
#include "policy/pattern_match.h"
#include "policy/rule_list.h"
#include "testing/engine_harness.h"
#include "testing/packet_builder.h"
#include "vq_bridge_core.h"

namespace vqb {
namespace {

uint16_t bound_port(SOCKET s) {
    sockaddr_storage a{};
    int len = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// A socket bound to loopback (TCP, listening) or to the any address (UDP).
SOCKET bound(int family, int type) {
    const SOCKET s = socket(family, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    if (s == INVALID_SOCKET) return s;
    const bool tcp = type == SOCK_STREAM;
    sockaddr_storage a{};
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = tcp ? in6addr_loopback : in6addr_any;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(tcp ? INADDR_LOOPBACK : INADDR_ANY);
    }
    const int length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), length) != 0 || (tcp && listen(s, 1) != 0)) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Four sockets of this process for the tables to list: TCP listening on
// 127.0.0.1 and ::1, UDP bound to 0.0.0.0 and ::.
class WindowsOwnerTables : public testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        tcp = bound(AF_INET, SOCK_STREAM);
        udp = bound(AF_INET, SOCK_DGRAM);
        tcp6 = bound(AF_INET6, SOCK_STREAM);
        udp6 = bound(AF_INET6, SOCK_DGRAM);
        for (const SOCKET s : {tcp, udp, tcp6, udp6}) ASSERT_NE(s, INVALID_SOCKET);
    }
    void TearDown() override {
        for (const SOCKET s : {tcp, udp, tcp6, udp6})
            if (s != INVALID_SOCKET) closesocket(s);
        WSACleanup();
    }
    SOCKET tcp = INVALID_SOCKET, udp = INVALID_SOCKET, tcp6 = INVALID_SOCKET, udp6 = INVALID_SOCKET;
};

TEST_F(WindowsOwnerTables, ListBoundSocketsAndNameTheProcess) {
    const uint16_t tcp_port = bound_port(tcp), udp_port = bound_port(udp);

    std::vector<owner_row_v4> rows;
    ASSERT_TRUE(platform_owner_tables().fetch_v4(transport::tcp, tcp_port, rows));
    uint32_t loopback = 0;
    parse_dotted_ipv4("127.0.0.1", loopback);
    const uint32_t own = GetCurrentProcessId();
    const auto has_row = [&](uint32_t address, uint16_t port) {
        for (const owner_row_v4& r : rows)
            if (r.address == address && r.port == port && (r.pid == own || r.pid == 0)) return true;
        return false;
    };
    EXPECT_TRUE(has_row(loopback, tcp_port));
    rows.clear();
    ASSERT_TRUE(platform_owner_tables().fetch_v4(transport::udp, udp_port, rows));
    EXPECT_TRUE(has_row(0, udp_port));

    // The same for IPv6: TCP on ::1, UDP on ::.
    const uint16_t tcp6_port = bound_port(tcp6), udp6_port = bound_port(udp6);
    std::vector<owner_row_v6> rows6;
    const auto has_row6 = [&](const ip_address& address, uint16_t port) {
        for (const owner_row_v6& r : rows6)
            if (r.address == address && r.port == port && (r.pid == own || r.pid == 0)) return true;
        return false;
    };
    ip_address loopback6{};
    loopback6[15] = 1;
    ASSERT_TRUE(platform_owner_tables().fetch_v6(transport::tcp, tcp6_port, rows6));
    EXPECT_TRUE(has_row6(loopback6, tcp6_port));
    rows6.clear();
    ASSERT_TRUE(platform_owner_tables().fetch_v6(transport::udp, udp6_port, rows6));
    EXPECT_TRUE(has_row6(ip_address{}, udp6_port));

    std::array<char, 1024> path{};
    ASSERT_TRUE(get_process_path(own, path));
    EXPECT_EQ(std::string(path_file_name(path.data())), "vq_bridge_windows_test.exe") << path.data();
    ASSERT_TRUE(get_process_path(4, path));
    EXPECT_STREQ(path.data(), "System");
    EXPECT_FALSE(get_process_path(0, path));
}

// The platform's tables, each answer kept: the rows each table gave (an IPv4
// address in the first 4 bytes).
class recording_tables final : public owner_tables {
public:
    struct row {
        transport protocol;
        ip_family family;
        ip_address address;
        uint16_t port;
        uint32_t pid;
    };
    bool fetch_v4(transport protocol, uint16_t port, std::vector<owner_row_v4>& rows) override {
        const bool fetched = platform_owner_tables().fetch_v4(protocol, port, rows);
        for (const owner_row_v4& r : rows) {
            ip_address address{};
            std::memcpy(address.data(), &r.address, 4);
            answered.push_back({protocol, ip_family::v4, address, r.port, r.pid});
        }
        return fetched;
    }
    bool fetch_v6(transport protocol, uint16_t port, std::vector<owner_row_v6>& rows) override {
        const bool fetched = platform_owner_tables().fetch_v6(protocol, port, rows);
        for (const owner_row_v6& r : rows) answered.push_back({protocol, ip_family::v6, r.address, r.port, r.pid});
        return fetched;
    }
    bool process_image_path(uint32_t pid, std::span<char, 1024> out) override {
        return platform_owner_tables().process_image_path(pid, out);
    }
    std::vector<row> answered;
};

// With no process id in the address record (the network layer supplies none)
// the engine's decision asks IP Helper's table of the flow's transport and
// family for its local endpoint. A rule sends this program through a proxy.
// The owner the table names decides: under Wine none, so the flow is left
// undecided (passed unchanged) and not reported; on Windows this process,
// which the library exempts: passed, and reported direct.
TEST_F(WindowsOwnerTables, TheEngineAsksThemWhenTheRecordNamesNoProcess) {
    engine_harness harness;
    recording_tables tables;
    set_owner_tables(&tables);
    const uint32_t config = VQBridge_AddProxyConfig(1, "127.0.0.1", 11500);
    VQBridge_AddRule("vq_bridge_windows_test.exe", "*", "*", 2, 0, config);
    const std::string self = "vq_bridge_windows_test.exe " + std::to_string(GetCurrentProcessId()) +
                             " GetExtendedTcpTable | ";
    packet_spec tcp_syn;
    tcp_syn.source = "127.0.0.1";
    tcp_syn.source_port = bound_port(tcp);
    packet_spec tcp6_syn = tcp_syn;
    tcp6_syn.family = ip_family::v6;
    tcp6_syn.source = "::1";
    tcp6_syn.source_port = bound_port(tcp6);
    tcp6_syn.destination = "2001:db8::80";
    struct {
        packet_spec packet;
        const char* bound;  // the socket's local address, as the table lists it
        std::string destination;
    } const cases[] = {
        {tcp_syn, "127.0.0.1", "93.184.216.34:443"},
        {udp_spec("127.0.0.1", bound_port(udp), "8.8.4.4", 5000, {1}), "0.0.0.0", "8.8.4.4:5000"},
        {tcp6_syn, "::1", "2001:db8::80:443"},
        {udp_spec("2001:db8::2", bound_port(udp6), "2001:db8::53", 5000, {2}), "::", "2001:db8::53:5000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        tables.answered.clear();
        engine_harness::clear_reports();
        const std::vector<uint8_t> packet = build_packet(c.packet);
        const auto sent = harness.run(packet, true);
        const recording_tables::row* listed = nullptr;
        for (const auto& r : tables.answered)
            if (r.protocol == c.packet.proto && r.family == c.packet.family && r.port == c.packet.source_port &&
                address_text(r.family, r.address) == c.bound)
                listed = &r;
        ASSERT_NE(listed, nullptr) << "the socket is not in the table the engine asked";
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, packet);
        EXPECT_TRUE(sent[0].address.outbound());
        const std::string udp = c.packet.proto == transport::udp ? " (UDP)" : "";
        EXPECT_EQ(engine_harness::reports(), listed->pid == 0 ? std::vector<std::string>{}
                                                               : std::vector<std::string>{self + c.destination +
                                                                                          " | Direct" + udp});
    }
    free_all_rules();
    VQBridge_DeleteProxyConfig(config);
}

}  // namespace
}  // namespace vqb
