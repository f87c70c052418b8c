// Files and paths: the temporary folder, file metadata, whole-file reads and
// writes, removal, canonical and current paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "system/os_error.h"

namespace sys {

// The separator this system's paths are joined with.
#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// Whether `path` names a location independently of any current folder: on
// Windows a drive letter, colon and separator, or a network or
// extended-length path; elsewhere a leading "/".
bool is_absolute_path(std::string_view path);

// `base` and `name` with one separator between them (none added when `base`
// is empty or already ends in one).
std::string join_path(std::string_view base, std::string_view name);

// The current user's folder for temporary files.
std::string temp_directory();

// Whether the file-system metadata of `path` can be read (it exists and is
// reachable); errors of the query count as "no".
bool has_metadata(const std::string& path);

// The final path of `path` as the file system reports it, links resolved
// (on Windows in extended-length form).
os_result<std::string> canonical_path(const std::string& path);

os_result<std::string> current_directory();

// A file opened for writing: created when missing, truncated when present.
class output_file {
public:
    static os_result<output_file> create(const std::string& path);
    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&&) = delete;
    output_file(const output_file&) = delete;
    ~output_file();

    // Writes all of `bytes`; the error of the first failed write otherwise.
    std::optional<os_error> write(std::string_view bytes);

private:
    explicit output_file(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

// The whole content of a file.
os_result<std::string> read_file(const std::string& path);

// Removes a file; false when that failed.
bool remove_file(const std::string& path);

}  // namespace sys
