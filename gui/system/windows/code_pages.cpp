// GBK through the system's code page 936.
#include <windows.h>

#include <string>
#include <string_view>

#include "system/windows/wide_text.h"

namespace sys {

std::string decode_gbk(std::string_view bytes) {
    if (bytes.empty()) return {};
    constexpr UINT gbk = 936;
    const int size = static_cast<int>(bytes.size());
    const int n = MultiByteToWideChar(gbk, 0, bytes.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(gbk, 0, bytes.data(), size, wide.data(), n);
    return from_wide(wide, unpaired_surrogates::replace);
}

}  // namespace sys
