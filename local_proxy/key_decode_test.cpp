/*
 * Checks the key decoder against texts made by a matching encoder, then damaged or built with
 * values out of range. Each table row gives the expected key, or nullptr, and the log text that
 * must appear; an empty log text demands that nothing is logged at all.
 */
#include "key_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "key_encoder.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(KeyDecode, HexDigitValue) {
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    EXPECT_EQ(hex_digit_value('g'), -1);
    EXPECT_EQ(hex_digit_value(' '), -1);
}

TEST(KeyDecode, Table) {
    const std::string good = encode_velbo_key("secret-key", "abc");
    std::string bad_digit = good;
    // Pair 3 covers the digits 6 and 7, and the log counts pairs from 0.
    bad_digit[7] = 'x';  // inside pair 3
    struct Case {
        const char* name;
        std::string text;
        const char* key;   // nullptr: decoding fails
        std::string log;   // expected stderr fragment, "" for a silent failure
    } cases[] = {
        {"good", good, "secret-key", ""},
        {"upper case digits", [&] { std::string u = good; for (auto& c : u) c = static_cast<char>(toupper(c)); return u; }(), "secret-key", ""},
        {"filler 1", encode_velbo_key("k", "z"), "k", ""},
        {"filler 5", encode_velbo_key("key5", "12345"), "key5", ""},
        {"trailing bytes ignored", good + "00ff", "secret-key", ""},
        {"odd length", good.substr(1), nullptr, "xor_decode: bad hex_len=" + std::to_string(good.size() - 1)},
        {"empty", "", nullptr, "xor_decode: bad hex_len=0"},
        {"1026 digits", std::string(1026, '0'), nullptr, "xor_decode: bad hex_len=1026"},
        {"bad digit at pair 3", bad_digit, nullptr, "xor_decode: bad hex at 3"},
        {"filler 0", encode_velbo_key("key", ""), nullptr, ""},
        {"filler 6", encode_velbo_key("key", "123456"), nullptr, ""},
        {"fewer than 8 digits", good.substr(0, 6), nullptr, ""},
        {"key cut short", good.substr(0, good.size() - 2), nullptr, ""},
        {"key length 0", encode_velbo_key("", "abc") + "0000", nullptr, ""},
    };
    // The row with 1026 digits uses the first even length above the limit of 1024, so it fails for
    // its size and not for being odd.
    for (const auto& c : cases) {
        // A value no row expects, so a success that forgets to store the length is noticed.
        size_t len = 999;
        CaptureStderr();
        const char* key = vq_xor_decode(c.text.c_str(), &len);
        // Ends the capture before the first assertion, because ASSERT_NE can leave the test.
        const std::string log = GetCapturedStderr();
        if (c.key) {
            ASSERT_NE(key, nullptr) << c.name;
            EXPECT_STREQ(key, c.key) << c.name;
            EXPECT_EQ(len, strlen(c.key)) << c.name;
        } else {
            EXPECT_EQ(key, nullptr) << c.name;
        }
        if (!c.log.empty()) {
            EXPECT_NE(log.find(std::string(" ERROR [vq_xor_decode:")), std::string::npos) << c.name << ": " << log;
            EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
        } else {
            EXPECT_EQ(log, "") << c.name;
        }
    }
    EXPECT_EQ(vq_xor_decode(nullptr, nullptr), nullptr);
}

// 255 is the largest length one byte can hold. With the longest filler the text has 1 + 5 + 1 +
// 255 = 262 bytes, or 524 digits, still within the limit.
TEST(KeyDecode, LongestKeyRoundTrips) {
    const std::string key(255, 'k');
    size_t len = 0;
    const char* out = vq_xor_decode(encode_velbo_key(key, "fffff").c_str(), &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), key);
}

}  // namespace
