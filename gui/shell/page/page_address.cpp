#include "shell/page/page_address.h"

namespace qmvacc {

std::optional<std::string> page_path_under(std::string_view uri, std::string_view root) {
    if (root.empty() || root.back() != '/' || !uri.starts_with(root)) return std::nullopt;
    std::string_view path = uri.substr(root.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    return std::string(path);
}

}  // namespace qmvacc
