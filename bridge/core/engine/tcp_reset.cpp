#include <algorithm>
#include <array>
#include <cstring>

#include "engine/blocking.h"

namespace vqb {

namespace {

constexpr size_t tcp_header = 20;
constexpr size_t max_ipv4_reset = 64;
constexpr size_t ipv6_header = 40;

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

bool inject_tcp_reset(const engine_context& context, const packet_view& blocked, const divert_address& address) {
    if (context.handle == nullptr) return false;
    std::array<uint8_t, max_ipv4_reset + tcp_header> reset{};
    const std::span<const uint8_t> in = blocked.bytes();
    size_t ip_length;
    if (blocked.family() == ip_family::v4) {
        // The blocked packet's IPv4 header with its options.
        ip_length = std::max<size_t>(size_t{static_cast<uint8_t>(in[0] & 0x0f)} * 4, 20);
        if (ip_length + tcp_header > max_ipv4_reset || ip_length > in.size()) return false;
        std::memcpy(reset.data(), in.data(), ip_length);
        reset[0] = static_cast<uint8_t>(0x40 | ip_length / 4);
        put16(&reset[2], static_cast<uint16_t>(ip_length + tcp_header));
        std::swap_ranges(&reset[12], &reset[16], &reset[16]);
    } else {
        // Only the fixed header: the reset carries no extension headers.
        ip_length = ipv6_header;
        std::memcpy(reset.data(), in.data(), ip_length);
        put16(&reset[4], tcp_header);
        reset[6] = ip_protocol_tcp;
        std::swap_ranges(&reset[8], &reset[24], &reset[24]);
    }
    uint8_t* tcp = &reset[ip_length];
    put16(tcp, blocked.dst_port());
    put16(tcp + 2, blocked.src_port());
    put32(tcp + 4, 0);
    put32(tcp + 8, blocked.tcp_seq() + 1);
    tcp[12] = 5 << 4;
    tcp[13] = tcp_flag::rst | tcp_flag::ack;
    divert_address inbound = address;
    inbound.set_outbound(false);
    return context.send_rewritten(std::span(reset.data(), ip_length + tcp_header), inbound) == 0;
}

}  // namespace vqb
