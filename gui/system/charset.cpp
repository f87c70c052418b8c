/*
 * Turns bytes in a named character set into UTF-8. decode_text picks the set, from a leading
 * byte-order mark or else from the label, and decode_as sends the bytes to the matching decoder.
 */
#include "system/charset.h"

#include "system/charset_labels.h"
#include "system/text_encoding.h"

namespace sys {

namespace {

std::string utf16_bytes_to_utf8(std::string_view bytes, bool big_endian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Stops before an odd last byte: three bytes give one unit here, then one U+FFFD below.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        // The bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian.
        units += static_cast<char16_t>(big_endian ? (first << 8 | second) : (second << 8 | first));
    }
    std::string text = utf16_to_utf8(units, unpaired_surrogates::replace);
    if (bytes.size() % 2) text += "\xEF\xBF\xBD";  // a unit cut short
    return text;
}

std::string decode_as(std::string_view bytes, const charset& set) {
    switch (set.family) {
        case charset_family::utf8: return utf8_lossy(bytes);
        case charset_family::utf16le: return utf16_bytes_to_utf8(bytes, false);
        case charset_family::utf16be: return utf16_bytes_to_utf8(bytes, true);
        case charset_family::converter: return convert_to_utf8(bytes, set);
    }
    return utf8_lossy(bytes);
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view charset_label) {
    struct byte_order_mark {
        std::string_view bytes;
        const char* label;
    };
    static constexpr byte_order_mark marks[] = {
        {"\xEF\xBB\xBF", "utf-8"}, {"\xFF\xFE", "utf-16le"}, {"\xFE\xFF", "utf-16be"}};
    for (const auto& mark : marks) {
        // find_charset must know all three mark labels, since its result is dereferenced directly.
        if (bytes.starts_with(mark.bytes)) return decode_as(bytes.substr(mark.bytes.size()), *find_charset(mark.label));
    }
    const charset* set = find_charset(charset_label);
    return set ? decode_as(bytes, *set) : utf8_lossy(bytes);
}

}  // namespace sys
