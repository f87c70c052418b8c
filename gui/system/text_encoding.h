// UTF-8 checks and UTF-16 decoding for texts that come from outside: relay
// replies, registry data, Windows API results.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

// The first bad sequence of a UTF-8 check: where the valid part ends and how
// many bytes the bad sequence has (0: the text ends inside a sequence).
struct utf8_error {
    std::size_t valid_up_to = 0;
    std::size_t error_len = 0;
    // "invalid utf-8 sequence of {} bytes from index {}" or
    // "incomplete utf-8 byte sequence from index {}".
    std::string describe() const;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<utf8_error> check_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !check_utf8(bytes); }

enum class unpaired_surrogates {
    replace,  // each becomes U+FFFD
    keep,     // written in its three-byte form, which a UTF-8 check rejects
};

std::string utf16_to_utf8(std::u16string_view units, unpaired_surrogates policy);

// Little-endian UTF-16 bytes (registry data); an odd last byte is ignored and
// unpaired surrogates become U+FFFD.
std::string utf16le_bytes_to_utf8(std::string_view bytes);


// `bytes` with each bad sequence (as check_utf8 delimits it) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` without white space (Unicode's White_Space characters) at either end.
std::string_view trim_white_space(std::string_view text);

// `text` without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ascii_white_space(std::string_view text);

}  // namespace sys
