/*
 * Checks UTF-8 strictly and converts UTF-16 or damaged UTF-8 into UTF-8, and trims white space
 * from either end of a text. The checker reports where the first bad sequence lies and how long it
 * is; the lossy conversion calls it repeatedly, putting one U+FFFD in place of each bad sequence.
 * Both conversions write code points through the same encoder. The trimming functions return views
 * into the caller's text, which must outlive them.
 */
#include "system/text_encoding.h"

namespace sys {

namespace {

// Number of bytes a sequence starting with `first` must have; 0 when `first`
// cannot start one.
std::size_t sequence_width(unsigned char first) {
    if (first < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (first >= 0xC2 && first <= 0xDF) return 2;
    if (first >= 0xE0 && first <= 0xEF) return 3;
    if (first >= 0xF0 && first <= 0xF4) return 4;
    return 0;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Allowed range of the second byte, which excludes overlong forms, surrogates
// and code points above U+10FFFF.
bool second_byte_ok(unsigned char first, unsigned char second) {
    // After E0 and F0 the low values would be overlong, after ED the high ones would encode
    // surrogates, and after F4 they would pass U+10FFFF.
    switch (first) {
        case 0xE0: return second >= 0xA0 && second <= 0xBF;
        case 0xED: return second >= 0x80 && second <= 0x9F;
        case 0xF0: return second >= 0x90 && second <= 0xBF;
        case 0xF4: return second >= 0x80 && second <= 0x8F;
        default: return is_continuation(second);
    }
}

// The lead byte carries the length and the top bits, each further byte six more: U+20AC becomes E2
// 82 AC. Surrogates are not refused here; the caller decides about them.
void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string utf8_error::describe() const {
    // A length of 0 means the text ended inside a sequence that was valid so far.
    if (error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
           std::to_string(valid_up_to);
}

// Stops at the first fault. For E2 82 41 it returns index 0 and length 2: 82 fits, 41 does not,
// and 41 is left to be read as a character of its own.
std::optional<utf8_error> check_utf8(std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char first = at(i);
        const std::size_t width = sequence_width(first);
        if (width == 0) return utf8_error{i, 1};
        // Each further byte: the text may end there (incomplete), or the byte
        // may not belong (the bad sequence is what came before it).
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= bytes.size()) return utf8_error{i, 0};
            // Only the second byte has limits that depend on the first one.
            const bool ok = k == 1 ? second_byte_ok(first, at(i + k)) : is_continuation(at(i + k));
            if (!ok) return utf8_error{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

std::string utf16_to_utf8(std::u16string_view units, unpaired_surrogates policy) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        const bool high = u >= 0xD800 && u <= 0xDBFF;
        const bool low = u >= 0xDC00 && u <= 0xDFFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Each half gives ten bits: D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 =
            // U+1F600. The extra step of `i` then passes over the low half.
            append_code_point(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else if ((high || low) && policy == unpaired_surrogates::replace) {
            append_code_point(out, 0xFFFD);
        } else {
            // Also takes unpaired surrogates when the policy is not to replace them; they come out
            // in three bytes, which check_utf8 rejects.
            append_code_point(out, u);
        }
    }
    return out;
}

std::string utf16le_bytes_to_utf8(std::string_view bytes) {
    // Halving the size drops an odd last byte. The low byte comes first: AC 20 gives 0x20AC.
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    }
    return utf16_to_utf8(units, unpaired_surrogates::replace);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (const auto error = check_utf8(bytes)) {
        out.append(bytes.substr(0, error->valid_up_to));
        append_code_point(out, 0xFFFD);
        // An incomplete end uses up all that remains, so the loop stops after one replacement.
        // Otherwise at least one byte goes each time, which guarantees progress.
        bytes.remove_prefix(error->error_len == 0 ? bytes.size() : error->valid_up_to + error->error_len);
    }
    out.append(bytes);
    return out;
}

namespace {

// The White_Space characters outside ASCII, as UTF-8.
constexpr std::string_view wide_white_space[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// The width of the white-space character that `text` starts (at_end: ends) with, or 0.
std::size_t white_space_width(std::string_view text, bool at_end) {
    if (text.empty()) return 0;
    const char edge = at_end ? text.back() : text.front();
    if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
    for (const auto space : wide_white_space) {
        // Whole encoded characters are compared, so trimming never cuts through a multi-byte
        // character.
        if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
    }
    return 0;
}

}  // namespace

// Leaves wider spaces such as U+00A0 in place, unlike trim_white_space.
std::string_view trim_ascii_white_space(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim_white_space(std::string_view text) {
    while (const std::size_t n = white_space_width(text, false)) text.remove_prefix(n);
    while (const std::size_t n = white_space_width(text, true)) text.remove_suffix(n);
    return text;
}

}  // namespace sys
