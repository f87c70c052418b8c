// Whole-file reads and crash-safe writes, and the application's data folder.
// Paths are UTF-8 texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "system/os_error.h"

namespace sys {

// The file's bytes; "not found" is reported as an error like any other.
os_result<std::string> read_file(const std::string& path);
bool is_not_found(const os_error& error);

// Writes `bytes` to a new file beside `path`, flushes it to the disk and
// renames it over `path`: a crash leaves the old file or the new one,
// never a part of either. Creates missing parent folders.
std::optional<os_error> write_file_atomically(const std::string& path, std::string_view bytes);

// The per-user folder for the application `identifier`'s data
// (%APPDATA%\identifier; $XDG_DATA_HOME/identifier or ~/.local/share/identifier
// elsewhere); nullopt when the environment names no such place.
std::optional<std::string> app_data_folder(std::string_view identifier);

// A new file name beside `path` for writing it anew, its folder created
// when missing.
os_result<std::string> temporary_path_beside(const std::string& path);

// The first absolute folder of `folder_list` (entries separated by
// `separator`) whose entry `file` passes `usable`; relative entries, the
// current folder among them, are skipped.
std::optional<std::string> find_in_folders(std::string_view folder_list, char separator, std::string_view file,
                                           bool (*usable)(const std::string& path));

// `folder` and `name` joined with the platform's separator.
std::string join_path(std::string_view folder, std::string_view name);
// The folder part of `path` (up to its last separator).
std::string folder_of(std::string_view path);

}  // namespace sys
