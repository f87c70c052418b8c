#include "system/files.h"

#include <filesystem>
#include <system_error>

#include "system/secure_random.h"

namespace sys {
namespace {
#ifdef _WIN32
constexpr std::string_view separators = "\\/";
constexpr char separator = '\\';
#else
constexpr std::string_view separators = "/";
constexpr char separator = '/';
#endif

bool is_absolute(std::string_view folder) {
#ifdef _WIN32
    return (folder.size() >= 3 && folder[1] == ':' && separators.find(folder[2]) != std::string_view::npos) ||
           folder.starts_with("\\\\");
#else
    return folder.starts_with('/');
#endif
}
}  // namespace

os_result<std::string> temporary_path_beside(const std::string& path) {
    const std::string folder = folder_of(path);
    std::error_code ec;
    if (!folder.empty()) std::filesystem::create_directories(std::filesystem::path(std::u8string(folder.begin(), folder.end())), ec);
    if (ec) return os_error{ec.value()};
    std::byte tag[6];
    secure_random(tag);
    std::string temp = path + ".";
    for (const auto b : tag) temp += "0123456789abcdef"[static_cast<unsigned>(b) % 16];
    return temp + ".tmp";
}

std::optional<std::string> find_in_folders(std::string_view folder_list, char separator, std::string_view file,
                                           bool (*usable)(const std::string& path)) {
    while (!folder_list.empty()) {
        const auto end = folder_list.find(separator);
        const auto folder = folder_list.substr(0, end);
        folder_list = end == std::string_view::npos ? std::string_view() : folder_list.substr(end + 1);
        if (!is_absolute(folder)) continue;
        std::string candidate = join_path(folder, file);
        if (usable(candidate)) return candidate;
    }
    return std::nullopt;
}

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
