#include <cstring>

#include "divert/packet_headers.h"

namespace vqb {

namespace {

// One's-complement sum of 16-bit big-endian words, carries not yet folded.
uint64_t add_words(std::span<const uint8_t> bytes, uint64_t sum) {
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += static_cast<uint64_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < bytes.size()) sum += static_cast<uint64_t>(bytes[i] << 8);
    return sum;
}

uint16_t fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

void put16(std::span<uint8_t> p, size_t at, uint16_t value) {
    p[at] = static_cast<uint8_t>(value >> 8);
    p[at + 1] = static_cast<uint8_t>(value);
}

}  // namespace

bool compute_packet_checksums(std::span<uint8_t> packet) {
    packet_headers h;
    if (!parse_packet_headers(packet, h)) return false;
    std::span<uint8_t> p = packet.first(h.packet_length);
    uint64_t pseudo = 0;
    if (h.ipv4) {
        put16(p, 10, 0);
        put16(p, 10, fold(add_words(p.first(h.ip_header_length), 0)));
        pseudo = add_words(p.subspan(12, 8), 0);
    } else {
        pseudo = add_words(p.subspan(8, 32), 0);
    }
    if (!h.tcp && !h.udp) return true;
    const size_t segment_length = h.packet_length - h.ip_header_length;
    pseudo += h.protocol;
    pseudo += segment_length;
    std::span<uint8_t> segment = p.subspan(h.ip_header_length, segment_length);
    const size_t checksum_at = h.tcp ? 16 : 6;
    put16(segment, checksum_at, 0);
    uint16_t sum = fold(add_words(segment, pseudo));
    if (h.udp && sum == 0) sum = 0xffff;  // 0 means "no checksum" for UDP
    put16(segment, checksum_at, sum);
    return true;
}

}  // namespace vqb
