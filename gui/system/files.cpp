#include "system/files.h"

namespace sys {
namespace {
#ifdef _WIN32
constexpr std::string_view separators = "\\/";
constexpr char separator = '\\';
#else
constexpr std::string_view separators = "/";
constexpr char separator = '/';
#endif
}  // namespace

std::string join_path(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.empty() && separators.find(path.back()) == std::string_view::npos) path += separator;
    return path + std::string(name);
}

std::string folder_of(std::string_view path) {
    const auto end = path.find_last_of(separators);
    return end == std::string_view::npos ? std::string() : std::string(path.substr(0, end));
}

}  // namespace sys
