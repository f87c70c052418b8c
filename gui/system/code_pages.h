// Decoding child-program output in the encoding the page names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sys {

// `bytes` in `encoding` ("utf-8" or "gbk", any letter case) as UTF-8; bytes
// that do not decode become U+FFFD. nullopt for an encoding not offered.
std::optional<std::string> decode_text(std::string_view bytes, std::string_view encoding);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace sys
