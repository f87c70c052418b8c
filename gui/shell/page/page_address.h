// Where a web view finds the program's own page: every address under one
// root ("http://pelorin.localhost/" for WebView2) is a file of the embedded
// content; anything else is outside content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmvacc {

// The path of `uri` under `root` ("/index.html"), without its query and
// fragment; nothing when `uri` is not under `root`. `root` ends with "/",
// so a longer host or another port is never taken for the root's own.
std::optional<std::string> page_path_under(std::string_view uri, std::string_view root);

}  // namespace qmvacc
