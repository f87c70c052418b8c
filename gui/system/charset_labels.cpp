/*
 * Turns the charset label of a body into a description that both platforms' converters can use.
 * find_charset trims the label, walks a table fixed at compile time from the top and compares each
 * entry with same_label. It hands out a pointer into that table, so the result stays valid for the
 * whole run and must not be freed. The table is constant, so a call leaves nothing behind for the
 * next one. Aliases share a description's contents but not its address.
 */
#include "system/charset_labels.h"

#include <algorithm>
#include <cctype>

namespace sys {

namespace {

// The set is held by value, so "gbk" and "gb2312" each carry their own copy. Two results for the
// same set can therefore have different addresses; compare their fields, not the pointers.
struct label_entry {
    std::string_view label;
    charset set;
};

// The three Unicode sets have families of their own. convert_to_utf8 takes sets of the converter
// family, so a caller has to branch on the family first.
constexpr charset utf8{charset_family::utf8, "UTF-8", 65001};
constexpr charset utf16le{charset_family::utf16le, "UTF-16LE", 1200};
constexpr charset utf16be{charset_family::utf16be, "UTF-16BE", 1201};
// GBK contains GB2312, so text labelled with the older names decodes through this set as well.
constexpr charset gbk{charset_family::converter, "GBK", 936};
constexpr charset gb18030{charset_family::converter, "GB18030", 54936};
constexpr charset big5{charset_family::converter, "BIG5-HKSCS", 950};
// CP932 is Shift_JIS with Microsoft's additions, which lets "shift_jis" and "windows-31j" share
// one entry.
constexpr charset shift_jis{charset_family::converter, "CP932", 932};
constexpr charset euc_jp{charset_family::converter, "EUC-JP", 20932};
constexpr charset iso_2022_jp{charset_family::converter, "ISO-2022-JP", 50220};
constexpr charset euc_kr{charset_family::converter, "CP949", 949};
constexpr charset windows_1252{charset_family::converter, "CP1252", 1252};
constexpr charset koi8_r{charset_family::converter, "KOI8-R", 20866};
constexpr charset koi8_u{charset_family::converter, "KOI8-U", 21866};
constexpr charset ibm866{charset_family::converter, "CP866", 866};

// Builds a converter entry in place, for ISO sets too, as in windows("ISO-8859-2", 28592). Only
// the pointer to the name is stored, so pass a string literal. It must stay constexpr because the
// table below is.
constexpr charset windows(const char* name, unsigned page) { return {charset_family::converter, name, page}; }

// The labels browsers accept for each set (latin-1 and ASCII mean
// windows-1252 there, as servers that name them mean in practice).
constexpr label_entry labels[] = {
    {"utf-8", utf8}, {"utf8", utf8}, {"unicode-1-1-utf-8", utf8},
    {"utf-16", utf16le}, {"utf-16le", utf16le}, {"unicode", utf16le}, {"ucs-2", utf16le},
    {"utf-16be", utf16be}, {"unicodefffe", utf16be},
    {"gbk", gbk}, {"gb2312", gbk}, {"gb_2312", gbk}, {"gb_2312-80", gbk}, {"csgb2312", gbk},
    {"x-gbk", gbk}, {"chinese", gbk}, {"iso-ir-58", gbk}, {"csiso58gb231280", gbk},
    {"gb18030", gb18030},
    {"big5", big5}, {"big5-hkscs", big5}, {"cn-big5", big5}, {"csbig5", big5}, {"x-x-big5", big5},
    {"shift_jis", shift_jis}, {"shift-jis", shift_jis}, {"sjis", shift_jis}, {"ms_kanji", shift_jis},
    {"windows-31j", shift_jis}, {"x-sjis", shift_jis}, {"csshiftjis", shift_jis}, {"ms932", shift_jis},
    {"euc-jp", euc_jp}, {"x-euc-jp", euc_jp}, {"cseucpkdfmtjapanese", euc_jp},
    {"iso-2022-jp", iso_2022_jp}, {"csiso2022jp", iso_2022_jp},
    {"euc-kr", euc_kr}, {"ks_c_5601-1987", euc_kr}, {"windows-949", euc_kr}, {"cseuckr", euc_kr},
    {"korean", euc_kr},
    {"iso-8859-1", windows_1252}, {"iso8859-1", windows_1252}, {"latin1", windows_1252},
    {"l1", windows_1252}, {"us-ascii", windows_1252}, {"ascii", windows_1252},
    {"windows-1252", windows_1252}, {"cp1252", windows_1252}, {"x-cp1252", windows_1252},
    {"cp819", windows_1252}, {"ibm819", windows_1252},
    {"windows-1250", windows("CP1250", 1250)}, {"cp1250", windows("CP1250", 1250)},
    {"windows-1251", windows("CP1251", 1251)}, {"cp1251", windows("CP1251", 1251)},
    {"windows-1253", windows("CP1253", 1253)}, {"cp1253", windows("CP1253", 1253)},
    {"windows-1254", windows("CP1254", 1254)}, {"cp1254", windows("CP1254", 1254)},
    {"windows-1255", windows("CP1255", 1255)}, {"cp1255", windows("CP1255", 1255)},
    {"windows-1256", windows("CP1256", 1256)}, {"cp1256", windows("CP1256", 1256)},
    {"windows-1257", windows("CP1257", 1257)}, {"cp1257", windows("CP1257", 1257)},
    {"windows-1258", windows("CP1258", 1258)}, {"cp1258", windows("CP1258", 1258)},
    {"windows-874", windows("CP874", 874)}, {"tis-620", windows("CP874", 874)},
    {"iso-8859-2", windows("ISO-8859-2", 28592)}, {"latin2", windows("ISO-8859-2", 28592)},
    {"iso-8859-3", windows("ISO-8859-3", 28593)}, {"iso-8859-4", windows("ISO-8859-4", 28594)},
    {"iso-8859-5", windows("ISO-8859-5", 28595)}, {"iso-8859-6", windows("ISO-8859-6", 28596)},
    {"iso-8859-7", windows("ISO-8859-7", 28597)}, {"iso-8859-8", windows("ISO-8859-8", 28598)},
    {"iso-8859-9", windows("CP1254", 1254)}, {"latin5", windows("CP1254", 1254)},
    {"iso-8859-13", windows("ISO-8859-13", 28603)}, {"iso-8859-15", windows("ISO-8859-15", 28605)},
    {"latin9", windows("ISO-8859-15", 28605)},
    {"koi8-r", koi8_r}, {"koi8", koi8_r}, {"cskoi8r", koi8_r}, {"koi8-u", koi8_u},
    {"ibm866", ibm866}, {"cp866", ibm866}, {"866", ibm866},
};

// The size test has to come first: this form of std::equal reads as many characters from b as a
// holds and would run past a shorter b.
bool same_label(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, and a byte above
               // 0x7F is negative where char is signed, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Only the view shrinks; the caller's text is untouched. " Gb2312 " becomes "Gb2312", matches
// "gb2312" and yields GBK with code page 936. An empty or all-blank label matches no entry and
// gives nullptr.
const charset* find_charset(std::string_view label) {
    // Blanks are removed at the two ends only, so a label with a space inside stays unknown.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!label.empty() && blank(label.front())) label.remove_prefix(1);
    while (!label.empty() && blank(label.back())) label.remove_suffix(1);
    // The loop variable must be a reference: the address of a copy's set would dangle after the
    // return. If a label were listed twice, the first entry would win.
    for (const auto& entry : labels) {
        if (same_label(entry.label, label)) return &entry.set;
    }
    return nullptr;
}

}  // namespace sys
