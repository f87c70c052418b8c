/*
 * Checks decode_text for both encodings, with intact, malformed and cut-off input.
 */
#include <gtest/gtest.h>

#include "system/code_pages.h"
#include "system/text_encoding.h"

namespace sys {
namespace {

TEST(CodePages, DecodesTheEncodingThePageNames) {
    EXPECT_EQ(decode_text("\xB4\xFA\xC0\xED", "gbk"), "代理");
    EXPECT_EQ(decode_text("\xB4\xFA\xC0\xED", "GBK"), "代理");
    EXPECT_EQ(decode_text("ok\r\n", "gbk"), "ok\r\n");
    EXPECT_EQ(decode_text("代理", "utf-8"), "代理");
    // The literal is split because "\xFFb" would be read as one hexadecimal escape.
    EXPECT_EQ(decode_text("a\xFF" "b", "utf-8"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(decode_text("a\xE4\xBB", "utf-8"), "a\xEF\xBF\xBD");
    EXPECT_EQ(decode_text("", "gbk"), "");
    EXPECT_FALSE(decode_text("x", "latin-9"));
}

// Asks only for a kept "a" and valid UTF-8, so the number of replacement characters may differ
// between platform converters.
TEST(CodePages, BadGbkBytesStillGiveUnicodeText) {
    for (const char* bytes : {"a\xB4", "a\x80\xFFz"}) {  // a cut-off character, bytes that start none
        const auto text = decode_text(bytes, "gbk");
        ASSERT_TRUE(text);
        EXPECT_TRUE(text->starts_with("a"));
        EXPECT_TRUE(is_valid_utf8(*text));
    }
}

}  // namespace
}  // namespace sys
