/*
 * Builds and reads the relay's datagrams. encode_packet and decode_packet share the byte helpers
 * and packet_magic, so both sides compute the check value from the same message id and type. The
 * marker order inside that value tells requests from replies, which is why a packet of one kind
 * cannot pass as the other by changing its type field alone.
 */
#include "commands/udp_relay/udp_protocol.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>

#include "system/secure_random.h"

namespace qmvacc {

namespace {

// The marker pair must match the relay servers': a build setting (see README).
constexpr std::uint8_t marker_first = QMVACC_RELAY_MARKER_FIRST;
constexpr std::uint8_t marker_second = QMVACC_RELAY_MARKER_SECOND;
// With equal markers, swapping them would change nothing, and requests and answers would get the
// same magic.
static_assert(marker_first != marker_second, "the relay markers must differ");

// Fills from the last byte backwards, lowest bits first: 0x0102 in 2 bytes becomes 01 02. Higher
// bits that do not fit are dropped.
void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

std::uint64_t get_be(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | in[i];
    return value;
}

}  // namespace

std::uint64_t new_message_id() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    std::uint32_t random = 0;
    sys::secure_random(std::as_writable_bytes(std::span(&random, 1)));
    // A clock before 1970 counts as 0.
    const auto time_part = static_cast<std::uint32_t>(seconds > 0 ? seconds : 0);
    // A time part of 1 and a random part of 5 give 0x0000000100000005.
    return static_cast<std::uint64_t>(time_part) << 32 | random;
}

std::uint32_t packet_magic(std::uint64_t message_id, std::uint16_t packet_type) {
    std::uint8_t input[10];
    const bool request = packet_type == udp_packet_type::request;
    input[0] = request ? marker_first : marker_second;
    input[1] = request ? marker_second : marker_first;
    put_be(input + 2, message_id, 8);
    // The inner call returns zlib's starting value. Length and body are not part of the input.
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), input, sizeof input));
}

std::vector<std::uint8_t> encode_packet(const UdpPacket& packet) {
    std::vector<std::uint8_t> out(udp_header_size + packet.body.size());
    put_be(out.data(), packet_magic(packet.message_id, packet.packet_type), 4);
    put_be(out.data() + 4, packet.message_id, 8);
    put_be(out.data() + 12, packet.packet_type, 2);
    put_be(out.data() + 14, packet.body.size(), 4);
    std::copy(packet.body.begin(), packet.body.end(), out.begin() + udp_header_size);
    return out;
}

std::variant<UdpPacket, std::string> decode_packet(std::span<const std::uint8_t> datagram) {
    // Must come first: the header reads and the subtraction below rely on at least 18 bytes.
    if (datagram.size() < udp_header_size) return std::string("数据包长度不足");
    const std::uint64_t body_length = get_be(datagram.data() + 14, 4);
    // A 20-byte datagram has 2 body bytes, so a declared length of 3 is refused and 2 or less is
    // accepted.
    if (datagram.size() - udp_header_size < body_length) return std::string("数据包长度不匹配");
    UdpPacket packet;
    packet.message_id = get_be(datagram.data() + 4, 8);
    packet.packet_type = static_cast<std::uint16_t>(get_be(datagram.data() + 12, 2));
    packet.body.assign(datagram.begin() + udp_header_size, datagram.begin() + udp_header_size + body_length);
    if (get_be(datagram.data(), 4) != packet_magic(packet.message_id, packet.packet_type)) {
        return std::string("Magic number 验证失败");
    }
    return packet;
}

}  // namespace qmvacc
