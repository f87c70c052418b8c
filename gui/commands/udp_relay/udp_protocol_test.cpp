/*
 * Checks the datagram format without a network. One group of tests pins the encoded bytes and the
 * magic's dependence on id and type. Another takes a valid answer, changes single header or body
 * bytes by offset, and checks which error, if any, the decoder gives.
 */
#include "commands/udp_relay/udp_protocol.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qmvacc {

namespace {

// An empty result means the datagram was accepted.
std::string decode_error(const std::vector<std::uint8_t>& datagram) {
    const auto decoded = decode_packet(datagram);
    if (const auto* error = std::get_if<std::string>(&decoded)) return *error;
    return "";
}

TEST(UdpProtocol, EncodedLayout) {
    // Every byte of the id differs, so a wrong byte order would show in the comparison below.
    const std::uint64_t id = 0x0102030405060708;
    const auto bytes = encode_packet({id, udp_packet_type::request, "ab"});
    ASSERT_EQ(bytes.size(), 20u);
    const std::uint32_t magic = packet_magic(id, udp_packet_type::request);
    EXPECT_EQ(bytes[0], magic >> 24);
    EXPECT_EQ(bytes[3], magic & 0xFF);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 12),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Type 1 as two bytes, length 2 as four, then the body.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 12, bytes.end()),
              (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 2, 'a', 'b'}));
}

TEST(UdpProtocol, MagicTellsRequestsFromEveryOtherType) {
    const std::uint64_t id = 0x65F0A1B2C3D4E5F6;
    EXPECT_NE(packet_magic(id, 1), packet_magic(id, 2));
    // 2, 99 and 7 are all non-request types and share the reversed marker order.
    EXPECT_EQ(packet_magic(id, 2), packet_magic(id, 99));
    EXPECT_EQ(packet_magic(id, 2), packet_magic(id, 7));
    EXPECT_NE(packet_magic(id, 2), packet_magic(id + 1, 2));
}

TEST(UdpProtocol, DecoderChecksInOrder) {
    const std::uint64_t id = 0x1122334455667788;
    const auto answer = encode_packet({id, udp_packet_type::answer, "{\"x\":1}"});

    EXPECT_EQ(decode_error({}), "数据包长度不足");
    // One byte short of a header.
    EXPECT_EQ(decode_error(std::vector<std::uint8_t>(answer.begin(), answer.begin() + 17)), "数据包长度不足");

    auto empty = encode_packet({id, udp_packet_type::answer, ""});
    ASSERT_EQ(empty.size(), 18u);
    EXPECT_EQ(decode_packet(empty), (std::variant<UdpPacket, std::string>(UdpPacket{id, 2, ""})));

    auto too_long_claim = answer;
    // Byte 17 is the lowest byte of the length: it now claims 8 body bytes where 7 are present.
    too_long_claim[17] += 1;
    too_long_claim[0] ^= 0xFF;  // the length check comes before the magic check
    EXPECT_EQ(decode_error(too_long_claim), "数据包长度不匹配");

    auto extra = answer;
    extra.insert(extra.end(), {'e', 'x', 't', 'r', 'a'});
    EXPECT_EQ(decode_packet(extra), (std::variant<UdpPacket, std::string>(UdpPacket{id, 2, "{\"x\":1}"})));

    auto as_request = answer;
    // Byte 13 is the lowest byte of the type. As type 1 the decoder expects the markers in request
    // order, but this magic was built with them reversed.
    as_request[13] = 1;
    EXPECT_EQ(decode_error(as_request), "Magic number 验证失败");
    auto request_as_answer = encode_packet({id, udp_packet_type::request, ""});
    request_as_answer[13] = 2;
    EXPECT_EQ(decode_error(request_as_answer), "Magic number 验证失败");

    auto as_error = answer;
    // Going from 2 to 99 keeps the marker order, so the old magic still fits.
    as_error[13] = 99;
    EXPECT_EQ(std::get<UdpPacket>(decode_packet(as_error)).packet_type, 99);

    auto altered_body = answer;
    // Byte 18 is the first body byte, which the magic does not cover, so the change comes through
    // in the decoded body.
    altered_body[18] = '[';
    EXPECT_EQ(std::get<UdpPacket>(decode_packet(altered_body)).body, "[\"x\":1}");

    auto other_id = answer;
    // Byte 11 is the lowest byte of the id: 0x88 becomes 0x89, and the magic no longer fits.
    other_id[11] ^= 1;
    EXPECT_EQ(decode_error(other_id), "Magic number 验证失败");
}

TEST(UdpProtocol, MessageIdsCarryTheTimeAndRandomBits) {
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const auto before = now();
    const std::uint64_t a = new_message_id();
    const std::uint64_t b = new_message_id();
    const auto after = now();
    // The mask matches the id's time part, which keeps only the low 32 bits of the seconds.
    EXPECT_GE(static_cast<std::int64_t>(a >> 32), before & 0xFFFFFFFF);
    EXPECT_LE(static_cast<std::int64_t>(b >> 32), after & 0xFFFFFFFF);
    // Within the same second, only the random half can make the ids differ.
    EXPECT_NE(a, b);
}

}  // namespace

}  // namespace qmvacc
