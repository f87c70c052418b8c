#include "engine/packet_view.h"

#include <algorithm>
#include <cstring>

namespace vqb {

namespace {
constexpr size_t ipv6_fixed_header = 40;  // the payload length counts what follows it
}  // namespace

ip_address packet_view::src_address() const {
    ip_address a{};
    std::memcpy(a.data(), bytes_.data() + src_offset(), address_size());
    return a;
}

ip_address packet_view::dst_address() const {
    ip_address a{};
    std::memcpy(a.data(), bytes_.data() + dst_offset(), address_size());
    return a;
}

uint32_t packet_view::src_v4() const {
    uint32_t a;
    std::memcpy(&a, bytes_.data() + 12, 4);
    return a;
}

uint32_t packet_view::dst_v4() const {
    uint32_t a;
    std::memcpy(&a, bytes_.data() + 16, 4);
    return a;
}

void packet_view::set_src_address(const ip_address& a) { std::memcpy(bytes_.data() + src_offset(), a.data(), address_size()); }

void packet_view::set_dst_address(const ip_address& a) { std::memcpy(bytes_.data() + dst_offset(), a.data(), address_size()); }

void packet_view::swap_addresses() {
    std::swap_ranges(bytes_.begin() + static_cast<std::ptrdiff_t>(src_offset()),
                     bytes_.begin() + static_cast<std::ptrdiff_t>(src_offset() + address_size()),
                     bytes_.begin() + static_cast<std::ptrdiff_t>(dst_offset()));
}

bool packet_view::both_loopback() const {
    if (!h_.ipv6) return bytes_[12] == 127 && bytes_[16] == 127;
    static constexpr ip_address loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return src_address() == loopback && dst_address() == loopback;
}

void packet_view::set_udp_payload_length(size_t length) {
    const size_t total = h_.payload_offset + length;
    bytes_ = bytes_.first(total);
    h_.payload_length = length;
    h_.packet_length = total;
    if (h_.ipv6)
        put16(4, static_cast<uint16_t>(total - ipv6_fixed_header));
    else
        put16(2, static_cast<uint16_t>(total));
    put16(h_.ip_header_length + 4, static_cast<uint16_t>(h_.transport_header_length + length));
}

dns_segment packet_view::as_dns_segment() const {
    dns_segment s;
    s.packet = bytes_.first(h_.packet_length);
    s.family = family();
    s.proto = proto();
    s.ip_header_length = h_.ip_header_length;
    s.transport_header_length = h_.transport_header_length;
    s.payload = payload();
    s.fin_or_rst = h_.tcp && fin_or_rst();
    return s;
}

}  // namespace vqb
