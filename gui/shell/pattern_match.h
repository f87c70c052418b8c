// Patterns of the permission set: "**" matches any run of characters,
// slashes included; "*" any run without a slash; everything else itself.
#pragma once

#include <string_view>

namespace qmvacc {

bool pattern_matches(std::string_view pattern, std::string_view text);

}  // namespace qmvacc
