// The datagram format shared with the service's UDP relay endpoints: an
// 18-byte big-endian header (magic, message id, type, body length) and the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qmvacc {

namespace udp_packet_type {
inline constexpr std::uint16_t request = 1;
inline constexpr std::uint16_t answer = 2;
inline constexpr std::uint16_t server_error = 99;
}  // namespace udp_packet_type

inline constexpr std::size_t udp_header_size = 18;

struct UdpPacket {
    std::uint64_t message_id = 0;
    std::uint16_t packet_type = 0;
    std::string body;  // bytes
    bool operator==(const UdpPacket&) const = default;
};

// Upper 32 bits: Unix time in seconds; lower 32 bits: secure random.
std::uint64_t new_message_id();

// CRC-32 over the marker pair and the big-endian message id; a request
// (type 1) carries the markers in their order, every other type reversed.
std::uint32_t packet_magic(std::uint64_t message_id, std::uint16_t packet_type);

std::vector<std::uint8_t> encode_packet(const UdpPacket& packet);

// The packet, or one of "数据包长度不足", "数据包长度不匹配",
// "Magic number 验证失败" (checked in that order). Bytes after the declared
// body are ignored.
std::variant<UdpPacket, std::string> decode_packet(std::span<const std::uint8_t> datagram);

}  // namespace qmvacc
