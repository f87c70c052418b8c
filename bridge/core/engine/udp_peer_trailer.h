// How the packet engine and the UDP relay name the remote peer of a datagram
// between them. A program's socket may send to many peers, and the reflection
// into the relay replaces the destination port, so the engine appends the
// datagram's real destination to its payload; the relay appends, to every
// reply, the peer it comes from, and the engine takes that trailer off again
// and makes the reply come from that peer. The trailer is the peer's address
// (4 bytes for IPv4, 16 for IPv6; the datagram's family) and port (2 bytes,
// big-endian). Both sides check a trailer against the connection table: it
// only ever names a destination the engine proxied for that client port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "engine/connection_table.h"

namespace vqb {

constexpr size_t peer_trailer_size(ip_family family) { return (family == ip_family::v4 ? 4 : 16) + 2; }
inline constexpr size_t max_peer_trailer_size = 18;

// Writes the trailer into the first peer_trailer_size(peer.family) bytes of `out`.
inline void write_peer_trailer(const udp_peer& peer, std::span<uint8_t> out) {
    const size_t length = peer_trailer_size(peer.family) - 2;
    std::memcpy(out.data(), peer.address.data(), length);
    out[length] = static_cast<uint8_t>(peer.port >> 8);
    out[length + 1] = static_cast<uint8_t>(peer.port);
}

// The trailer at the end of `payload`; none when the payload is shorter.
inline std::optional<udp_peer> read_peer_trailer(ip_family family, std::span<const uint8_t> payload) {
    const size_t size = peer_trailer_size(family);
    if (payload.size() < size) return std::nullopt;
    const uint8_t* t = payload.data() + payload.size() - size;
    udp_peer peer;
    peer.family = family;
    std::memcpy(peer.address.data(), t, size - 2);
    peer.port = static_cast<uint16_t>(t[size - 2] << 8 | t[size - 1]);
    return peer;
}

}  // namespace vqb
