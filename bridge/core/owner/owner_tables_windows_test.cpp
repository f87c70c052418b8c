// IP Helper's tables, IPv4 and IPv6, and the image-name query, on Windows
// (here: under Wine, whose tables carry no owning process ids).
#include "base/socket_headers.h"
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "owner/owner_lookup.h"
#include "owner/owner_tables.h"
#include "policy/pattern_match.h"

namespace vqb {
namespace {

uint16_t bound_port(SOCKET s) {
    sockaddr_storage a{};
    int len = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// An IPv6 socket bound to ::1 (TCP, listening) or :: (UDP).
SOCKET bound_v6(int type) {
    const SOCKET s = socket(AF_INET6, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = type == SOCK_STREAM ? in6addr_loopback : in6addr_any;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(s, 1) != 0)) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

TEST(WindowsOwnerTables, ListBoundSocketsAndNameTheProcess) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const SOCKET tcp = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const SOCKET udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(tcp, 1), 0);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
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
    const SOCKET tcp6 = bound_v6(SOCK_STREAM), udp6 = bound_v6(SOCK_DGRAM);
    ASSERT_NE(tcp6, INVALID_SOCKET);
    ASSERT_NE(udp6, INVALID_SOCKET);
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
    closesocket(tcp6);
    closesocket(udp6);

    std::array<char, 1024> path{};
    ASSERT_TRUE(get_process_path(own, path));
    EXPECT_EQ(std::string(path_file_name(path.data())), "vq_bridge_windows_test.exe") << path.data();
    ASSERT_TRUE(get_process_path(4, path));
    EXPECT_STREQ(path.data(), "System");
    EXPECT_FALSE(get_process_path(0, path));

    closesocket(tcp);
    closesocket(udp);
    WSACleanup();
}

}  // namespace
}  // namespace vqb
