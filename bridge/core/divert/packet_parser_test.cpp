// Where a packet's headers lie, and what is refused when a length in them runs
// past the packet's end: each bound is tried at the last length that fits and
// one step beyond it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "divert/packet_headers.h"
#include "testing/exact_buffer.h"

namespace vqb {
namespace {

using bytes = std::vector<uint8_t>;

// `length` bytes of a TCP header with data offset `words`, options zero.
bytes tcp_header(uint8_t words, size_t length = 20) {
    bytes t(std::max<size_t>(length, 13));
    t[12] = static_cast<uint8_t>(words << 4);
    t.resize(length);
    return t;
}

bytes join(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// IPv4 with `options` bytes of options; total length as built.
bytes v4(uint8_t protocol, const bytes& body, size_t options = 0) {
    bytes p(20 + options);
    p[0] = static_cast<uint8_t>(0x40 | (20 + options) / 4);
    p[9] = protocol;
    p = join(p, body);
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    return p;
}

// IPv6 with `body` (extension headers and transport) after the fixed header.
bytes v6(uint8_t next, const bytes& body) {
    bytes p(40);
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(body.size() >> 8);
    p[5] = static_cast<uint8_t>(body.size());
    p[6] = next;
    return join(p, body);
}

// An extension header of `length` bytes (a multiple of 8) leading to `next`.
bytes extension(uint8_t next, size_t length) {
    bytes e(length);
    e[0] = next;
    e[1] = static_cast<uint8_t>(length / 8 - 1);
    return e;
}

bytes with(bytes p, const std::function<void(bytes&)>& change) {
    change(p);
    return p;
}

struct expected {
    bool ip;
    bool tcp;
    bool udp;
    size_t ip_header_length;  // checked when ip
    size_t payload_length;    // checked when tcp or udp
    uint8_t protocol = 0;     // checked when not 0
};

struct parse_case {
    const char* what;
    bytes packet;
    expected want;
};

const parse_case cases[] = {
    // IPv4 header length and total length.
    {"no bytes", bytes{}, {false, false, false, 0, 0}},
    {"IPv4 TCP", v4(6, join(tcp_header(5), {1, 2, 3})), {true, true, false, 20, 3}},
    {"IPv4 with options", v4(17, bytes(8 + 2), 8), {true, false, true, 28, 2}},
    {"IPv4 header length 4 words", with(v4(6, tcp_header(5)), [](bytes& p) { p[0] = 0x44; }), {false, false, false, 0, 0}},
    {"IPv4 header as long as the total", with(v4(6, {}, 4), [](bytes&) {}), {true, false, false, 24, 0}},
    {"IPv4 header one word past the total", with(v4(6, {}, 4), [](bytes& p) { p[3] = 20; }), {false, false, false, 0, 0}},
    {"IPv4 total as long as the buffer", v4(17, bytes(8)), {true, false, true, 20, 0}},
    {"IPv4 total one byte past the buffer", with(v4(17, bytes(8)), [](bytes& p) { p[3] = 29; }), {false, false, false, 0, 0}},
    {"IPv4 bytes after the total are not payload", with(v4(17, bytes(8 + 4)), [](bytes& p) { p[3] = 30; }),
     {true, false, true, 20, 2}},
    {"IPv4 of one byte", bytes{0x45}, {false, false, false, 0, 0}},
    {"IPv4 later fragment", with(v4(6, tcp_header(5)), [](bytes& p) { p[7] = 1; }), {true, false, false, 20, 0}},
    {"IPv4 later fragment at the highest offset bit", with(v4(6, tcp_header(5)), [](bytes& p) { p[6] = 0x10; }),
     {true, false, false, 20, 0}},
    {"IPv4 first fragment, more fragments set", with(v4(6, tcp_header(5)), [](bytes& p) { p[6] = 0x20; }),
     {true, true, false, 20, 0}},
    {"IPv4 don't-fragment set", with(v4(17, bytes(8)), [](bytes& p) { p[6] = 0x40; }), {true, false, true, 20, 0}},
    // TCP data offset.
    {"TCP header ending at the packet's end", v4(6, tcp_header(6, 24)), {true, true, false, 20, 0}},
    {"TCP data offset one word past the end", v4(6, tcp_header(7, 24)), {true, false, false, 20, 0}},
    {"TCP data offset 15 in a 20-byte header", v4(6, tcp_header(15)), {true, false, false, 20, 0}},
    {"TCP data offset 4", v4(6, tcp_header(4)), {true, false, false, 20, 0}},
    {"TCP header one byte short", v4(6, tcp_header(5, 19)), {true, false, false, 20, 0}},
    {"TCP header cut before its data offset", v4(6, tcp_header(5, 12)), {true, false, false, 20, 0}},
    {"UDP header complete", v4(17, bytes(8)), {true, false, true, 20, 0}},
    {"UDP header one byte short", v4(17, bytes(7)), {true, false, false, 20, 0}},
    // IPv6 payload length and extension headers.
    {"IPv6 UDP", v6(17, bytes(8 + 5)), {true, false, true, 40, 5}},
    {"IPv6 payload length one byte past the buffer", with(v6(17, bytes(8)), [](bytes& p) { p[5] = 9; }),
     {false, false, false, 0, 0}},
    {"IPv6 shorter than its fixed header", bytes(39, 0x60), {false, false, false, 0, 0}},
    {"IPv6 of one byte", bytes{0x60}, {false, false, false, 0, 0}},
    {"IPv6 hop-by-hop then TCP", v6(0, join(extension(6, 16), tcp_header(5))), {true, true, false, 56, 0}},
    {"IPv6 extension ending at the packet's end", v6(0, extension(59, 16)), {true, false, false, 56, 0, 59}},
    {"IPv6 extension one word past the end",
     with(v6(0, join(extension(59, 16), bytes(8))), [](bytes& p) { p[41] = 3; }), {true, false, false, 40, 0, 0}},
    {"IPv6 extension cut inside its first 8 bytes", v6(0, bytes(7)), {true, false, false, 40, 0, 0}},
    {"IPv6 extension cut after its first byte", v6(0, bytes(1)), {true, false, false, 40, 0, 0}},
    {"IPv6 fragment header cut after 2 bytes", v6(44, bytes(2)), {true, false, false, 40, 0, 44}},
    {"IPv6 authentication header cut after its first byte", v6(51, bytes(1)), {true, false, false, 40, 0, 51}},
    {"IPv6 routing, destination options, then UDP",
     v6(43, join(join(extension(60, 8), extension(17, 8)), bytes(8))), {true, false, true, 56, 0}},
    {"IPv6 authentication header (length in 4-byte words)",
     v6(51, join(with(bytes(12), [](bytes& e) { e[0] = 17; e[1] = 1; }), bytes(8))), {true, false, true, 52, 0}},
    {"IPv6 authentication header ending at the packet's end",
     v6(51, with(bytes(12), [](bytes& e) { e[0] = 59; e[1] = 1; })), {true, false, false, 52, 0, 59}},
    {"IPv6 authentication header one word past the end",
     v6(51, with(bytes(12), [](bytes& e) { e[0] = 17; e[1] = 2; })), {true, false, false, 40, 0, 51}},
    {"IPv6 first fragment then UDP", v6(44, join(with(bytes(8), [](bytes& e) { e[0] = 17; }), bytes(8))),
     {true, false, true, 48, 0}},
    {"IPv6 later fragment", v6(44, join(with(bytes(8), [](bytes& e) { e[0] = 17; e[3] = 8; }), bytes(8))),
     {true, false, false, 48, 0}},
    {"IPv6 later fragment at the highest offset bit",
     v6(44, join(with(bytes(8), [](bytes& e) { e[0] = 17; e[2] = 0x80; }), bytes(8))), {true, false, false, 48, 0}},
    {"IPv6 first fragment, more fragments set, then TCP",
     v6(44, join(with(bytes(8), [](bytes& e) { e[0] = 6; e[3] = 1; }), tcp_header(5))), {true, true, false, 48, 0}},
    {"IPv6 TCP data offset one word past the end", v6(6, tcp_header(6)), {true, false, false, 40, 0}},
};

void expect_headers(const packet_headers& h, bool parsed, const expected& want) {
    EXPECT_EQ(parsed, want.ip);
    if (!want.ip) return;
    EXPECT_EQ(h.tcp, want.tcp);
    EXPECT_EQ(h.udp, want.udp);
    EXPECT_EQ(h.ip_header_length, want.ip_header_length);
    if (want.protocol != 0) {
        EXPECT_EQ(h.protocol, want.protocol);
    }
    if (want.tcp || want.udp) {
        EXPECT_EQ(h.payload_length, want.payload_length);
        EXPECT_EQ(h.payload_offset + h.payload_length, h.packet_length);
    }
}

TEST(PacketParser, LengthsWithinThePacketOrNoHeader) {
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.what);
        packet_headers h;
        expect_headers(h, parse_packet_headers(exact_buffer(c.packet).span(), h), c.want);
    }
}

TEST(PacketParser, TheWalkGivesUpAfterFifteenExtensionHeaders) {
    for (const size_t count : {15, 16}) {
        bytes chain;
        for (size_t i = 0; i < count; ++i) chain = join(chain, extension(i + 1 < count ? 60 : 17, 8));
        packet_headers h;
        ASSERT_TRUE(parse_packet_headers(v6(60, join(chain, bytes(8))), h));
        EXPECT_EQ(h.udp, count == 15) << count;
    }
}

// The kit's own parser finds the headers; the lengths are checked here as
// above, whatever offsets it reports.
TEST(KitHeaders, TheKitsFindingsAreCheckedAgainstThePacket) {
    const bytes tcp_packet = v4(6, join(tcp_header(6, 24), {9, 9}));
    const bytes v6_packet = v6(0, join(extension(6, 8), tcp_header(5)));
    struct {
        const char* what;
        bytes packet;
        kit_findings kit;
        expected want;
    } const kit_cases[] = {
        {"IPv4 TCP", tcp_packet, {true, false, 6, true, false, 20}, {true, true, false, 20, 2}},
        {"IPv6 TCP after an extension header", v6_packet, {false, true, 6, true, false, 48},
         {true, true, false, 48, 0}},
        {"a TCP header whose data offset runs past the end", v4(6, tcp_header(7, 24)),
         {true, false, 6, true, false, 20}, {true, false, false, 20, 0}},
        {"a transport header found past the end", tcp_packet, {true, false, 6, true, false, 30},
         {true, false, false, 30, 0}},
        {"a UDP header one byte short", v4(17, bytes(7)), {true, false, 17, false, true, 20},
         {true, false, false, 20, 0}},
        {"a transport header inside the IP header", tcp_packet, {true, false, 6, true, false, 10},
         {true, false, false, 20, 0}},
        {"IPv4 header length past the total", with(tcp_packet, [](bytes& p) { p[0] = 0x4f; }),
         {true, false, 6, true, false, 60}, {false, false, false, 0, 0}},
        {"IPv6 payload length past the buffer", with(v6_packet, [](bytes& p) { p[5] = 60; }),
         {false, true, 6, true, false, 48}, {false, false, false, 0, 0}},
        {"the kit's family differs from the packet's", tcp_packet, {false, true, 6, true, false, 20},
         {false, false, false, 0, 0}},
        {"no transport header", v4(1, bytes(8)), {true, false, 1, false, false, 0}, {true, false, false, 20, 0, 1}},
    };
    for (const auto& c : kit_cases) {
        SCOPED_TRACE(c.what);
        packet_headers h;
        expect_headers(h, headers_from_kit(exact_buffer(c.packet).span(), c.kit, h), c.want);
    }
}

}  // namespace
}  // namespace vqb
