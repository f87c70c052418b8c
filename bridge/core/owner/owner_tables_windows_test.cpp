// IP Helper's tables and the image-name query, on Windows (here: under Wine,
// whose tables carry no owning process ids).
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
    sockaddr_in a{};
    int len = sizeof a;
    return getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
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
    std::vector<owner_row_v6> rows6;
    EXPECT_TRUE(platform_owner_tables().fetch_v6(transport::tcp, tcp_port, rows6));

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
