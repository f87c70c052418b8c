// Where a packet's headers lie, as the diversion kit's parser reports them:
// the IP header (IPv4 with options, or IPv6 with its extension headers), then
// a TCP or UDP header, then the payload. Offsets count from the packet's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vqb {

struct packet_headers {
    bool ipv4 = false;
    bool ipv6 = false;
    uint8_t protocol = 0;         // the transport's protocol number
    size_t ip_header_length = 0;  // IPv4 options and IPv6 extension headers included
    bool tcp = false;
    bool udp = false;
    size_t transport_header_length = 0;  // TCP data offset x 4, or 8
    size_t payload_offset = 0;
    size_t payload_length = 0;
    size_t packet_length = 0;  // as the IP header gives it (at most the buffer)
};

inline constexpr uint8_t ip_protocol_tcp = 6;
inline constexpr uint8_t ip_protocol_udp = 17;

// Our own parser, for the in-memory driver and the stand-in vq_redir.dll. False
// when there is no valid IP header; a transport header that is cut short or
// lies in a later fragment is not reported.
bool parse_packet_headers(std::span<const uint8_t> packet, packet_headers& out);

// What the diversion kit's parser found, as offsets into the packet.
struct kit_findings {
    bool ipv4 = false;
    bool ipv6 = false;
    uint8_t protocol = 0;
    bool tcp = false;
    bool udp = false;
    size_t transport_offset = 0;  // where its TCP or UDP header starts
};
// The headers of a packet the kit parsed, with every length checked as our own
// parser checks it: false without a valid IP header of the kit's family; a
// transport header that does not fit the packet is not reported.
bool headers_from_kit(std::span<const uint8_t> packet, const kit_findings& kit, packet_headers& out);

// Recomputes the IPv4 header checksum and the TCP or UDP checksum (with the
// pseudo-header of the family) in place. False when the packet does not parse.
bool compute_packet_checksums(std::span<uint8_t> packet);

}  // namespace vqb
