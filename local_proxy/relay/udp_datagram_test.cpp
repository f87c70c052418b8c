#include "relay/udp_datagram.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "relay/relay_config.h"
#include "relay/server_header.h"
#include "text.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes hex(const char* text) { return from_hex(text); }

struct header_case {
    const char* what;
    const char* datagram;  // hex
    s5udp_status status;
    const char* text = "";
    uint16_t port = 0;
    int family = 0;
    size_t length = 0;
};

TEST(UdpDatagram, ParsesTheSocks5UdpHeader) {
    const header_case cases[] = {
        {"IPv4", "0000 00 01 7f000001 0035 aa", s5udp_status::ok, "127.0.0.1", 53, AF_INET, 10},
        {"IPv4 without data", "0000 00 01 7f000001 0035", s5udp_status::ok, "127.0.0.1", 53, AF_INET, 10},
        {"name", "0000 00 03 07 6578616d706c65 01bb 61", s5udp_status::ok, "example", 443, 0, 14},
        {"ATYP 0x13 is 3", "0000 00 13 07 6578616d706c65 01bb", s5udp_status::ok, "example", 443, 0, 14},
        {"name that is an IPv4 literal", "0000 00 03 08 31302e302e302e31 0050", s5udp_status::ok, "10.0.0.1", 80, AF_INET, 15},
        {"IPv6", "0000 00 04 00000000000000000000000000000001 0050", s5udp_status::ok, "::1", 80, AF_INET6, 22},
        {"FRAG 1", "0000 01 01 7f000001 0035", s5udp_status::fragmented},
        {"IPv4 cut short", "0000 00 01 7f0000 01", s5udp_status::bad_header},
        {"IPv6 cut short", "0000 00 04 0000000000000000000000000000000100", s5udp_status::bad_header},
        {"name cut short", "0000 00 03 07 6578616d706c 01bb", s5udp_status::bad_header},
        {"empty name", "0000 00 03 00 01bb", s5udp_status::bad_header},
        {"name with NUL", "0000 00 03 03 610062 01bb", s5udp_status::bad_header},
        {"name with a space", "0000 00 03 03 612062 01bb", s5udp_status::bad_header},
        {"address type 2", "0000 00 02 7f000001 0035", s5udp_status::bad_header},
        {"three bytes", "000000", s5udp_status::bad_header},
    };
    for (const header_case& c : cases) {
        s5udp_header h;
        const bytes d = hex(c.datagram);
        ASSERT_EQ(parse_s5udp_header(d, &h), c.status) << c.what;
        if (c.status != s5udp_status::ok) continue;
        EXPECT_EQ(h.text, c.text) << c.what;
        EXPECT_EQ(h.port, c.port) << c.what;
        EXPECT_EQ(h.addr.ss_family, c.family) << c.what;
        EXPECT_EQ(h.length, c.length) << c.what;
    }
}

TEST(UdpDatagram, LinkLocalIpv6IsRecognised) {
    const std::pair<const char*, bool> cases[] = {
        {"fe80::1", true}, {"febf::1", true}, {"fec0::1", false}, {"::1", false}, {"2001:db8::1", false}};
    for (const auto& [text, link_local] : cases) {
        sockaddr_storage ss{};
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        ASSERT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1);
        EXPECT_EQ(is_link_local_ipv6(ss), link_local) << text;
    }
    sockaddr_storage v4{};
    v4.ss_family = AF_INET;
    EXPECT_FALSE(is_link_local_ipv6(v4));
}

// The client's datagram at the usual start index in a buffer of `capacity`.
struct datagram_buffer {
    byte_buffer b{};
    datagram_buffer(const bytes& d, int32_t idx = kUdpHeadroom, uint32_t capacity = kUdpBufferCapacity) {
        buffer_alloc(&b, capacity, idx);
        memcpy(b.data + idx, d.data(), d.size());
        b.len = static_cast<int32_t>(d.size());
    }
    ~datagram_buffer() { buffer_free(&b); }
    bytes held() const { return bytes(b.data + b.idx, b.data + b.idx + b.len); }
};

TEST(UdpDatagram, ProxiedDatagramCarriesTheBlockAndTheAddress) {
    const bytes block = hex("ff 06 01 75 01 70");  // user "u", password "p"
    struct proxied_case {
        const char* what;
        const char* datagram;
        size_t header_len;
        uint8_t atyp;
        uint16_t port;
        std::string name;
        const char* expected;  // after the block
    };
    const proxied_case cases[] = {
        {"IPv4 stays", "0000 00 01 c6120001 0050 6869", 10, 1, 80, "", "01 c6120001 0050 6869"},
        {"IPv4 on port 80 keeps its address though named", "0000 00 01 c6120001 0050 6869", 10, 1, 80, "a.example",
         "01 c6120001 0050 6869"},
        {"IPv4 on port 443 becomes the name", "0000 00 01 c6120001 01bb 6869", 10, 1, 443, "a.example",
         "03 09 612e6578616d706c65 01bb 6869"},
        {"IPv6 on port 443 becomes a shorter name", "0000 00 04 20010db8000000000000000000000001 01bb 68", 22, 4, 443,
         "b.ex", "03 04 622e6578 01bb 68"},
        {"name stays", "0000 00 03 01 61 01bb 68", 7, 3, 443, "other", "03 01 61 01bb 68"},
    };
    for (const proxied_case& c : cases) {
        datagram_buffer d(hex(c.datagram));
        size_t header_len = c.header_len;
        ASSERT_EQ(build_proxied_datagram(&d.b, &header_len, c.atyp, c.port, c.name, block), 0) << c.what;
        bytes expected = block;
        const bytes rest = hex(c.expected);
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(to_hex(d.held()), to_hex(expected)) << c.what;
    }
}

TEST(UdpDatagram, ProxiedDatagramNeverWritesPastItsBuffer) {
    const bytes block(200, 0xAB);
    // No room in front for the block.
    datagram_buffer tight(hex("0000 00 01 c6120001 0050 68"), 100, 200);
    size_t header_len = 10;
    EXPECT_EQ(build_proxied_datagram(&tight.b, &header_len, 1, 80, "", block), -1);
    // No block at all.
    datagram_buffer plain(hex("0000 00 01 c6120001 0050 68"));
    header_len = 10;
    EXPECT_EQ(build_proxied_datagram(&plain.b, &header_len, 1, 80, "", {}), -1);
    // A name that would grow the datagram past the capacity: the address stays.
    bytes full = hex("0000 00 01 c6120001 01bb");
    full.resize(kUdpBufferCapacity - kUdpHeadroom, 'x');
    datagram_buffer grown(full);
    header_len = 10;
    ASSERT_EQ(build_proxied_datagram(&grown.b, &header_len, 1, 443, std::string(255, 'n'), hex("ff 04 00 00")), 0);
    EXPECT_EQ(header_len, 7u);
    EXPECT_EQ(grown.held()[4], 1);  // ATYP after the 4-byte block
}

TEST(UdpDatagram, AuthBlockSharesTheTcpLayout) {
    configure_relay({});
    relay_config c;
    c.socks5_user = "user";
    c.socks5_passwd = "pw";
    configure_relay(c);
    set_last_client_user("app.exe");
    uint8_t out[256];
    const int n = build_auth_block(out, sizeof out);
    ASSERT_GT(n, 0);
    uint8_t tcp[256];
    ASSERT_EQ(write_auth_block("user$app.exe", "pw", tcp), n);
    EXPECT_EQ(bytes(out, out + n), bytes(tcp, tcp + n));
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(build_auth_block(out, 255), -1);  // needs 256 bytes of room
    clear_last_client_user();
    c.socks5_passwd = std::string(252, 'p');
    configure_relay(c);
    EXPECT_EQ(build_auth_block(out, sizeof out), -1);
    configure_relay({});
}

}  // namespace
