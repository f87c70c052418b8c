#include "shell/hand_over_wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmvacc {
namespace {

TEST(HandOverWire, RoundTripsAndRefusesWhatDoesNotAddUp) {
    const SingleInstancePayload sample{{"a", "中文 \"q\"\t", ""}, "d"};
    const std::string message = encode_hand_over(sample);
    EXPECT_EQ(hand_over_body_size(message.substr(0, hand_over_size_bytes)), message.size() - hand_over_size_bytes);
    const std::string body = message.substr(hand_over_size_bytes);
    const auto decoded = decode_hand_over(body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args, sample.args);
    EXPECT_EQ(decoded->cwd, sample.cwd);
    const std::vector<std::string> bad{body.substr(0, body.size() - 1), body + "x", "", std::string("\xff\xff\xff\x7f", 4)};
    for (const std::string& bytes : bad) EXPECT_FALSE(decode_hand_over(bytes)) << bytes.size();
    EXPECT_EQ(decode_hand_over(encode_hand_over({{}, ""}).substr(hand_over_size_bytes))->args.size(), 0u);
}

}  // namespace
}  // namespace qmvacc
