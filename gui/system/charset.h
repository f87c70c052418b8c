// Response bodies to text: the character set a server names, decoded by the
// system's converter (iconv on Linux, the Windows code-page converter).
#pragma once

#include <string>
#include <string_view>

namespace sys {

// `bytes` as UTF-8. A byte-order mark at the start decides the encoding and
// is removed; otherwise `charset_label` (a content-type charset parameter,
// any case) does, UTF-8 when it is empty or unknown. Malformed sequences
// become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view charset_label);

}  // namespace sys
