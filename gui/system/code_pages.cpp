/*
 * Decodes bytes by encoding name: decode_text picks the decoder, and utf8_lossy repairs UTF-8 from
 * the positions check_utf8 reports.
 */
#include "system/code_pages.h"

#include <algorithm>
#include <cctype>

#include "system/text_encoding.h"

namespace sys {

std::string decode_gbk(std::string_view bytes);  // the platform's converter

namespace {
bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}
}  // namespace

// Each pass copies the valid prefix and adds one U+FFFD; what follows the last bad sequence is
// appended after the loop.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    while (const auto bad = check_utf8(bytes)) {
        out.append(bytes.substr(0, bad->valid_up_to));
        out += "\xEF\xBF\xBD";
        // A sequence cut off at the end is one bad sequence too.
        const std::size_t skip = bad->error_len == 0 ? bytes.size() - bad->valid_up_to : bad->error_len;
        // With error_len 0 the skip takes the whole rest; skipping nothing would find the same
        // error forever.
        bytes.remove_prefix(bad->valid_up_to + skip);
    }
    out.append(bytes);
    return out;
}

std::optional<std::string> decode_text(std::string_view bytes, std::string_view encoding) {
    if (same_name(encoding, "utf-8") || same_name(encoding, "utf8")) return utf8_lossy(bytes);
    if (same_name(encoding, "gbk")) return decode_gbk(bytes);
    return std::nullopt;
}

}  // namespace sys
