// One diverted packet as the engine reads and rewrites it: addresses and ports
// of either family, TCP flags and numbers, the payload. Addresses are kept as
// 16 bytes (IPv4 in the first 4, network order); ports in host order.
#pragma once

#include <cstdint>
#include <span>

#include "base/net_types.h"
#include "divert/packet_headers.h"
#include "dns/dns_hooks.h"

namespace vqb {

namespace tcp_flag {
inline constexpr uint8_t fin = 0x01;
inline constexpr uint8_t syn = 0x02;
inline constexpr uint8_t rst = 0x04;
inline constexpr uint8_t psh = 0x08;
inline constexpr uint8_t ack = 0x10;
}  // namespace tcp_flag

class packet_view {
public:
    packet_view(std::span<uint8_t> bytes, const packet_headers& headers) : bytes_(bytes), h_(headers) {}

    std::span<uint8_t> bytes() const { return bytes_; }
    const packet_headers& headers() const { return h_; }
    ip_family family() const { return h_.ipv6 ? ip_family::v6 : ip_family::v4; }
    transport proto() const { return h_.tcp ? transport::tcp : transport::udp; }

    uint16_t src_port() const { return get16(h_.ip_header_length); }
    uint16_t dst_port() const { return get16(h_.ip_header_length + 2); }
    void set_src_port(uint16_t port) { put16(h_.ip_header_length, port); }
    void set_dst_port(uint16_t port) { put16(h_.ip_header_length + 2, port); }

    ip_address src_address() const;
    ip_address dst_address() const;
    uint32_t src_v4() const;  // network order, as stored
    uint32_t dst_v4() const;
    void set_src_address(const ip_address& address);
    void set_dst_address(const ip_address& address);
    void swap_addresses();
    // IPv4: both first octets 127; IPv6: both ::1.
    bool both_loopback() const;

    uint8_t tcp_flags() const { return bytes_[h_.ip_header_length + 13]; }
    bool syn_only() const { return (tcp_flags() & (tcp_flag::syn | tcp_flag::ack)) == tcp_flag::syn; }
    bool fin_or_rst() const { return (tcp_flags() & (tcp_flag::fin | tcp_flag::rst)) != 0; }
    uint32_t tcp_seq() const { return get32(h_.ip_header_length + 4); }
    uint32_t tcp_ack() const { return get32(h_.ip_header_length + 8); }
    uint16_t udp_length() const { return get16(h_.ip_header_length + 4); }

    std::span<const uint8_t> payload() const { return bytes_.subspan(h_.payload_offset, h_.payload_length); }
    // The same packet over `room`, which starts with a copy of it: room for a
    // rewrite that makes it longer.
    packet_view moved_to(std::span<uint8_t> room) const { return packet_view(room, h_); }
    // UDP: the payload becomes `length` bytes long and the packet ends after
    // it; the IP and UDP length fields follow. The bytes must lie in the view.
    void set_udp_payload_length(size_t length);
    dns_segment as_dns_segment() const;

private:
    uint16_t get16(size_t at) const { return static_cast<uint16_t>(bytes_[at] << 8 | bytes_[at + 1]); }
    uint32_t get32(size_t at) const {
        return uint32_t{bytes_[at]} << 24 | uint32_t{bytes_[at + 1]} << 16 | uint32_t{bytes_[at + 2]} << 8 |
               bytes_[at + 3];
    }
    void put16(size_t at, uint16_t v) {
        bytes_[at] = static_cast<uint8_t>(v >> 8);
        bytes_[at + 1] = static_cast<uint8_t>(v);
    }
    size_t src_offset() const { return h_.ipv6 ? 8 : 12; }
    size_t dst_offset() const { return h_.ipv6 ? 24 : 16; }
    size_t address_size() const { return h_.ipv6 ? 16 : 4; }

    std::span<uint8_t> bytes_;
    packet_headers h_;
};

}  // namespace vqb
