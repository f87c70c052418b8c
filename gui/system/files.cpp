/*
 * Path helpers that work on UTF-8 strings: naming a temporary file, searching a folder list and
 * cutting off a file name.
 */
#include "system/files.h"

#include <filesystem>
#include <system_error>

#include "system/secure_random.h"

namespace sys {

// Only the folder is created, not the file. The name stays in the same folder so that a later
// rename need not cross file systems.
os_result<std::string> temporary_path_beside(const std::string& path) {
    const std::string folder = folder_of(path);
    std::error_code ec;
    if (!folder.empty()) {
        // The u8string makes the path read as UTF-8 rather than in the Windows code page.
        std::filesystem::create_directories(std::filesystem::path(std::u8string(folder.begin(), folder.end())), ec);
    }
    if (ec) return os_error{ec.value()};
    std::byte tag[6];
    secure_random(tag);
    std::string temp = path + ".";
    // Each byte gives one hexadecimal digit, so six bytes give six.
    for (const auto b : tag) temp += "0123456789abcdef"[static_cast<unsigned>(b) % 16];
    return temp + ".tmp";
}

std::optional<std::string> find_in_folders(std::string_view folder_list, char separator, std::string_view file,
                                           bool (*usable)(const std::string& path)) {
    while (!folder_list.empty()) {
        const auto end = folder_list.find(separator);
        const auto folder = folder_list.substr(0, end);
        // The list advances before any test, so skipped entries cannot stall the loop.
        folder_list = end == std::string_view::npos ? std::string_view() : folder_list.substr(end + 1);
        if (!is_absolute_path(folder)) continue;
        std::string candidate = join_path(folder, file);
        if (usable(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string folder_of(std::string_view path) {
#ifdef _WIN32
    const auto end = path.find_last_of("\\/");
#else
    const auto end = path.find_last_of('/');
#endif
    return end == std::string_view::npos ? std::string() : std::string(path.substr(0, end));
}

}  // namespace sys
