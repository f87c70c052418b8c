#include "divert/packet_headers.h"

namespace vqb {

namespace {

constexpr size_t ipv4_min_header = 20;
constexpr size_t ipv6_header = 40;
constexpr size_t tcp_min_header = 20;
constexpr size_t udp_header = 8;

uint16_t be16(std::span<const uint8_t> p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

// IPv6 extension headers the walk steps over; a later fragment carries no
// transport header.
bool skip_ipv6_extensions(std::span<const uint8_t> p, size_t end, uint8_t& next, size_t& at) {
    for (int hops = 0; hops < 16; ++hops) {
        switch (next) {
            case 0:    // hop-by-hop options
            case 43:   // routing
            case 60: {  // destination options
                if (at + 8 > end) return false;
                const size_t length = (size_t{p[at + 1]} + 1) * 8;
                if (at + length > end) return false;
                next = p[at];
                at += length;
                break;
            }
            case 44: {  // fragment
                if (at + 8 > end) return false;
                const bool later_fragment = (be16(p, at + 2) & 0xfff8) != 0;
                next = p[at];
                at += 8;
                if (later_fragment) return false;
                break;
            }
            case 51: {  // authentication header
                if (at + 8 > end) return false;
                const size_t length = (size_t{p[at + 1]} + 2) * 4;
                if (at + length > end) return false;
                next = p[at];
                at += length;
                break;
            }
            default:
                return true;
        }
    }
    return false;
}

void parse_transport(std::span<const uint8_t> p, size_t end, packet_headers& out) {
    const size_t at = out.ip_header_length;
    if (out.protocol == ip_protocol_tcp) {
        if (at + tcp_min_header > end) return;
        const size_t length = size_t{static_cast<uint8_t>(p[at + 12] >> 4)} * 4;
        if (length < tcp_min_header || at + length > end) return;
        out.tcp = true;
        out.transport_header_length = length;
    } else if (out.protocol == ip_protocol_udp) {
        if (at + udp_header > end) return;
        out.udp = true;
        out.transport_header_length = udp_header;
    } else {
        return;
    }
    out.payload_offset = at + out.transport_header_length;
    out.payload_length = end - out.payload_offset;
}

}  // namespace

bool parse_packet_headers(std::span<const uint8_t> p, packet_headers& out) {
    out = packet_headers{};
    if (p.empty()) return false;
    const uint8_t version = p[0] >> 4;
    if (version == 4) {
        if (p.size() < ipv4_min_header) return false;
        const size_t header = size_t{static_cast<uint8_t>(p[0] & 0x0f)} * 4;
        const size_t total = be16(p, 2);
        if (header < ipv4_min_header || header > total || total > p.size()) return false;
        out.ipv4 = true;
        out.protocol = p[9];
        out.ip_header_length = header;
        out.packet_length = total;
        const bool later_fragment = (be16(p, 6) & 0x1fff) != 0;
        if (!later_fragment) parse_transport(p, total, out);
        return true;
    }
    if (version == 6) {
        if (p.size() < ipv6_header) return false;
        const size_t total = ipv6_header + be16(p, 4);
        if (total > p.size()) return false;
        out.ipv6 = true;
        out.packet_length = total;
        uint8_t next = p[6];
        size_t at = ipv6_header;
        const bool reached = skip_ipv6_extensions(p, total, next, at);
        out.protocol = next;
        out.ip_header_length = at;
        if (reached) parse_transport(p, total, out);
        return true;
    }
    return false;
}

}  // namespace vqb
