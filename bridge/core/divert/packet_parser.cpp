#include "divert/packet_headers.h"

namespace vqb {

namespace {

constexpr size_t ipv4_min_header = 20;
constexpr size_t ipv6_header = 40;
constexpr size_t tcp_min_header = 20;
constexpr size_t udp_header = 8;

uint16_t be16(std::span<const uint8_t> p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

// The IP header itself: its version's fixed part, a total length within the
// buffer and, for IPv4, a header length within the total. Sets the family,
// the protocol field, the lengths and whether the packet is a later fragment
// of an IPv4 datagram (which carries no transport header).
bool read_ip_header(std::span<const uint8_t> p, packet_headers& out, bool& later_fragment) {
    later_fragment = false;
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
        later_fragment = (be16(p, 6) & 0x1fff) != 0;
        return true;
    }
    if (version == 6) {
        if (p.size() < ipv6_header) return false;
        const size_t total = ipv6_header + be16(p, 4);
        if (total > p.size()) return false;
        out.ipv6 = true;
        out.protocol = p[6];
        out.ip_header_length = ipv6_header;
        out.packet_length = total;
        return true;
    }
    return false;
}

// IPv6 extension headers the walk steps over, each within the packet; a later
// fragment carries no transport header.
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

// The TCP or UDP header at `out.ip_header_length`, reported only when the
// whole of it (TCP: as long as its data offset says) lies within the packet.
void read_transport(std::span<const uint8_t> p, bool tcp, packet_headers& out) {
    const size_t at = out.ip_header_length, end = out.packet_length;
    size_t length = udp_header;
    if (tcp) {
        if (at + tcp_min_header > end) return;
        length = size_t{static_cast<uint8_t>(p[at + 12] >> 4)} * 4;
        if (length < tcp_min_header) return;
    }
    if (at + length > end) return;
    out.tcp = tcp;
    out.udp = !tcp;
    out.transport_header_length = length;
    out.payload_offset = at + length;
    out.payload_length = end - out.payload_offset;
}

}  // namespace

bool parse_packet_headers(std::span<const uint8_t> p, packet_headers& out) {
    out = packet_headers{};
    bool later_fragment = false;
    if (!read_ip_header(p, out, later_fragment)) return false;
    if (out.ipv6) {
        uint8_t next = out.protocol;
        size_t at = out.ip_header_length;
        later_fragment = !skip_ipv6_extensions(p, out.packet_length, next, at);
        out.protocol = next;
        out.ip_header_length = at;
    }
    if (!later_fragment && (out.protocol == ip_protocol_tcp || out.protocol == ip_protocol_udp))
        read_transport(p, out.protocol == ip_protocol_tcp, out);
    return true;
}

bool headers_from_kit(std::span<const uint8_t> p, const kit_findings& kit, packet_headers& out) {
    out = packet_headers{};
    bool later_fragment = false;
    if (!read_ip_header(p, out, later_fragment) || out.ipv4 != kit.ipv4 || out.ipv6 != kit.ipv6) return false;
    out.protocol = kit.protocol;
    if (!kit.tcp && !kit.udp) return true;
    // The kit's transport header follows the IP header; where exactly (after
    // IPv6 extension headers) is the kit's finding, its length ours to check.
    if (kit.transport_offset < out.ip_header_length) return true;
    out.ip_header_length = kit.transport_offset;
    read_transport(p, kit.tcp, out);
    return true;
}

}  // namespace vqb
