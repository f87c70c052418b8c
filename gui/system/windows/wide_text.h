// UTF-8 texts to and from the UTF-16 texts of the Windows API.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "system/text_encoding.h"

namespace sys {

inline std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

inline std::string from_wide(std::wstring_view wide, unpaired_surrogates policy) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()), policy);
}

}  // namespace sys
