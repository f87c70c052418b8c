#include "system/text_encoding.h"

#include <gtest/gtest.h>

namespace sys {

namespace {

TEST(TextEncoding, Utf8ChecksNameTheFirstBadSequence) {
    struct check_case {
        std::string bytes;
        std::string error;  // empty: valid
    };
    const check_case cases[] = {
        {"", ""},
        {"ascii \x7f", ""},
        {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", ""},
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong lead byte
        {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"x\xe2\x82\"", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xf0\x90\x80x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xf0", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        const auto error = check_utf8(c.bytes);
        EXPECT_EQ(error ? error->describe() : "", c.error) << testing::PrintToString(c.bytes);
    }
}

TEST(TextEncoding, Utf16) {
    const std::u16string pair_and_lone = {u'a', 0xD83D, 0xDE00, 0xDC00, u'z', 0xD800};
    EXPECT_EQ(utf16_to_utf8(pair_and_lone, unpaired_surrogates::replace), "a\xf0\x9f\x98\x80\xef\xbf\xbdz\xef\xbf\xbd");
    const std::string kept = utf16_to_utf8(pair_and_lone, unpaired_surrogates::keep);
    EXPECT_EQ(kept, "a\xf0\x9f\x98\x80\xed\xb0\x80z\xed\xa0\x80");
    EXPECT_FALSE(is_valid_utf8(kept));

    // Little-endian bytes; the odd last byte is dropped.
    EXPECT_EQ(utf16le_bytes_to_utf8(std::string("h\0\x2d\x4e\x00\xd8!", 7)), "h\xe4\xb8\xad\xef\xbf\xbd");
}

TEST(TextEncoding, LossyUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf\xe9", "caf\xef\xbf\xbd"},
        {"a\xe2\x82z", "a\xef\xbf\xbdz"},  // one replacement for the whole bad sequence
        {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"end\xe2\x82", "end\xef\xbf\xbd"},  // cut short at the end
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_lossy(bytes), text) << testing::PrintToString(bytes);
}

TEST(TextEncoding, TrimsUnicodeWhiteSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"\r\n  word  \r\n", "word"},
        {"\xe3\x80\x80\xc2\xa0wide\xe2\x80\xa8\xc2\x85", "wide"},  // U+3000, U+00A0, U+2028, U+0085
        {"in side", "in side"},
        {"\xef\xbb\xbfmark", "\xef\xbb\xbfmark"},  // U+FEFF is not white space
        {"\xe2\x80\x8bzero", "\xe2\x80\x8bzero"},  // nor is U+200B
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

TEST(TextEncoding, TrimsAsciiWhiteSpaceOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"\r\n  [::1]  \r\n", "[::1]"},
        {"in side", "in side"},
        {"\xc2\xa0wide\x1f", "\xc2\xa0wide\x1f"},  // U+00A0 and control characters below \t stay
        {"\x08x\x0e", "\x08x\x0e"},                  // the neighbours of \t..\r stay
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_ascii_white_space(text), trimmed) << text;
}

}  // namespace

}  // namespace sys
