// The character sets a body may name, shared by the converters of both
// platforms.
#pragma once

#include <string>
#include <string_view>

namespace sys {

enum class charset_family {
    utf8,
    utf16le,
    utf16be,
    converter,  // decoded by the system's converter
};

struct charset {
    charset_family family;
    const char* iconv_name;          // for iconv
    unsigned windows_code_page = 0;  // for MultiByteToWideChar
};

// The character set of a label, compared without regard to case and
// surrounding white space; nullptr when the label is unknown.
const charset* find_charset(std::string_view label);

// `bytes` in `set` (of the converter family) as UTF-8, malformed sequences as
// U+FFFD: the platform's part.
std::string convert_to_utf8(std::string_view bytes, const charset& set);

}  // namespace sys
