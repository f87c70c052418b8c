/*
 * Checks decode_text with one table of byte strings, labels and expected UTF-8, covering how the
 * encoding is chosen and how malformed input is replaced.
 */
#include "system/charset.h"

#include <gtest/gtest.h>

namespace sys {

namespace {

// A byte order mark outranks the label: the bytes EF BB BF before "ok" give "ok" even under "gbk".
TEST(Charset, DecodesByLabelAndByteOrderMark) {
    struct decoding {
        const char* name;
        // A std::string with an explicit length, because UTF-16 input holds zero bytes that would
        // end a plain literal early.
        std::string bytes;
        const char* label;
        const char* text;
    };
    // In the malformed GBK row 0x7F cannot follow 0x81, so only 0x81 is replaced and 0x7F survives
    // as a character.
    const decoding cases[] = {
        {"gbk", "\xC4\xE3\xBA\xC3", "GBK", "你好"},
        {"gb2312 means gbk, label case and blanks ignored", "\xC4\xE3\xBA\xC3", " Gb2312 ", "你好"},
        {"gb18030", "\xC4\xE3", "gb18030", "你"},
        {"shift_jis", "\x82\xA0", "shift_jis", "あ"},
        {"latin-1", "caf\xE9", "iso-8859-1", "café"},
        {"windows-1251", "\xCF\xF0", "windows-1251", "Пр"},
        {"utf-16le with bom, label ignored", std::string("\xFF\xFE\x60\x4F\x7D\x59", 6), "iso-8859-1", "你好"},
        {"utf-16be with bom", std::string("\xFE\xFF\x4F\x60\x00\x41", 6), "", "你A"},
        {"utf-16 label without bom is little-endian", std::string("A\0B\0", 4), "utf-16", "AB"},
        {"utf-8 bom removed", "\xEF\xBB\xBFok", "gbk", "ok"},
        {"unknown label is utf-8", "\xE4\xBD\xA0", "x-no-such-set", "你"},
        {"no label is utf-8", "plain", "", "plain"},
        {"malformed utf-8", "a\xFF\xC3", "utf-8", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"malformed gbk", "\xC4\xE3\x81\x7F", "gbk", "你\xEF\xBF\xBD\x7F"},
        {"gbk cut short", "a\xC4", "gbk", "a\xEF\xBF\xBD"},
        {"odd utf-16 byte", std::string("\xFF\xFE" "A\0B", 5), "", "A\xEF\xBF\xBD"},
        {"lone surrogate", std::string("\xFF\xFE\x00\xD8", 4), "", "\xEF\xBF\xBD"},
        {"empty", "", "gbk", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes, c.label), c.text) << c.name;
}

}  // namespace

}  // namespace sys
