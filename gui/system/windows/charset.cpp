// Character sets through the Windows code-page converter.
#include <windows.h>

#include <climits>

#include "system/charset_labels.h"
#include "system/text_encoding.h"

namespace sys {

namespace {

// Code pages whose converter takes no flags (stateful ones and a few more).
bool takes_no_flags(unsigned page) {
    return page == 42 || (page >= 50220 && page <= 50229) || page == 52936 || page == 65000 ||
           (page >= 57002 && page <= 57011);
}

std::u16string convert(unsigned page, DWORD flags, std::string_view bytes) {
    const int n = MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return {};
    std::u16string wide(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), reinterpret_cast<wchar_t*>(wide.data()), n);
    return wide;
}

}  // namespace

std::string convert_to_utf8(std::string_view bytes, const charset& set) {
    if (bytes.empty()) return {};
    if (bytes.size() > INT_MAX) return utf8_lossy(bytes);
    unsigned page = set.windows_code_page;
    // GB18030's converter is missing from some systems (Wine); GBK, its
    // two-byte part, still decodes nearly every text.
    if (page == 54936 && !IsValidCodePage(page)) page = 936;
    if (takes_no_flags(page)) return utf16_to_utf8(convert(page, 0, bytes), unpaired_surrogates::replace);
    std::u16string wide = convert(page, MB_ERR_INVALID_CHARS, bytes);
    if (wide.empty()) {
        // Something is malformed: one character at a time (at most four bytes
        // long), U+FFFD for a byte that starts none.
        for (std::size_t i = 0; i < bytes.size();) {
            std::size_t length = 1;
            std::u16string one;
            for (; length <= 4 && i + length <= bytes.size(); ++length) {
                one = convert(page, MB_ERR_INVALID_CHARS, bytes.substr(i, length));
                if (!one.empty()) break;
            }
            if (one.empty()) {
                wide += u'\xFFFD';
                ++i;
            } else {
                wide += one;
                i += length;
            }
        }
    }
    return utf16_to_utf8(wide, unpaired_surrogates::replace);
}

}  // namespace sys
