// Windows paths as texts: the page passes them as it got them from the
// system, so they are taken apart by Windows rules in every build.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmvacc {

// The text without a leading extended-length prefix "\\?\"; nothing else is
// rewritten ("\\?\UNC\server\share" keeps its "UNC").
std::string strip_verbatim_prefix(std::string_view text);

// The final component ("\" and "/" both separate; a drive, network or device
// prefix is not a component; "." components are skipped). None when there is
// no component or the last one is "..".
std::optional<std::string_view> final_component(std::string_view path);

// The final component without the part from its last dot on; used whole when
// it has no dot or its only dot comes first. Empty when there is no final
// component.
std::string file_stem(std::string_view path);

}  // namespace qmvacc
