// Files and paths: the temporary folder, file metadata, whole-file reads and
// writes (crash-safe replacement among them), removal, canonical and current
// paths, the application's data folder.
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

// A path the page wrote the Windows way, in this system's form: unchanged on
// Windows, whose file calls take "\" and "/" alike; the POSIX stand-in reads
// every "\" as its separator, so that "<SystemRoot>\System32\x.exe" names a
// file under the folder SystemRoot names.
std::string local_path(std::string_view windows_path);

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

bool is_not_found(const os_error& error);

// Writes `bytes` to a new file beside `path`, flushes it to the disk and
// renames it over `path`: a crash leaves the old file or the new one,
// never a part of either. Creates missing parent folders.
std::optional<os_error> write_file_atomically(const std::string& path, std::string_view bytes);

// A new file name beside `path` for writing it anew, its folder created
// when missing.
os_result<std::string> temporary_path_beside(const std::string& path);

// The per-user folder for the application `identifier`'s data
// (%APPDATA%\identifier; $XDG_DATA_HOME/identifier or ~/.local/share/identifier
// elsewhere); nullopt when the environment names no such place.
std::optional<std::string> app_data_folder(std::string_view identifier);

// The folder part of `path` (up to its last separator).
std::string folder_of(std::string_view path);

// The first absolute folder of `folder_list` (entries separated by
// `separator`) whose entry `file` passes `usable`; relative entries, the
// current folder among them, are skipped.
std::optional<std::string> find_in_folders(std::string_view folder_list, char separator, std::string_view file,
                                           bool (*usable)(const std::string& path));

}  // namespace sys
