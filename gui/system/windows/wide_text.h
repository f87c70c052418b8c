// UTF-8 texts to and from the UTF-16 of the Win32 calls.
#pragma once

#include <string>
#include <string_view>

#include "system/text_encoding.h"

namespace sys {

std::wstring to_wide(std::string_view utf8);
std::string from_wide(std::wstring_view wide, unpaired_surrogates policy);

}  // namespace sys
