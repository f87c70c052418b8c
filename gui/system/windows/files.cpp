// Win32 implementation of the file calls.
#include <windows.h>

#include <vector>

#include "system/files.h"
#include "system/windows/last_error.h"
#include "system/windows/wide_text.h"
#include <algorithm>
#include <filesystem>
#include <system_error>
#include "system/process.h"
#include "system/secure_random.h"

namespace sys {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Calls `query(buffer, size)`, a Win32 call that answers the length it wrote,
// or the size it needs when the buffer is too small, or 0 on failure.
template <class Query>
os_result<std::wstring> sized_query(Query query) {
    std::vector<wchar_t> buf(MAX_PATH + 1);
    for (;;) {
        const DWORD n = query(buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return last_error();
        if (n < buf.size()) return std::wstring(buf.data(), n);
        buf.resize(n + 1);
    }
}

}  // namespace

bool is_absolute_path(std::string_view path) {
    const bool drive = path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
                       is_separator(path[2]);
    const bool network_or_extended = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
    return drive || network_or_extended;
}

std::string local_path(std::string_view windows_path) { return std::string(windows_path); }

std::string join_path(std::string_view base, std::string_view name) {
    std::string joined(base);
    if (!joined.empty() && !is_separator(joined.back())) joined += path_separator;
    joined += name;
    return joined;
}

std::string temp_directory() {
    auto dir = sized_query([](wchar_t* buf, DWORD size) { return GetTempPathW(size, buf); });
    return dir ? from_wide(*dir, unpaired_surrogates::keep) : std::string();
}

bool has_metadata(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExW(to_wide(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

os_result<std::string> canonical_path(const std::string& path) {
    const HANDLE file = CreateFileW(to_wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    auto final_path = sized_query([file](wchar_t* buf, DWORD size) {
        return GetFinalPathNameByHandleW(file, buf, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
    CloseHandle(file);
    if (!final_path) return final_path.error();
    return from_wide(*final_path, unpaired_surrogates::replace);
}

os_result<std::string> current_directory() {
    auto dir = sized_query([](wchar_t* buf, DWORD size) { return GetCurrentDirectoryW(size, buf); });
    if (!dir) return dir.error();
    return from_wide(*dir, unpaired_surrogates::keep);
}

os_result<output_file> output_file::create(const std::string& path) {
    const HANDLE file = CreateFileW(to_wide(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    return output_file(reinterpret_cast<std::intptr_t>(file));
}

output_file::output_file(output_file&& other) noexcept
    : handle_(std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))) {}

output_file::~output_file() {
    if (reinterpret_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<os_error> output_file::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &written, nullptr)) return last_error();
        bytes.remove_prefix(written);
    }
    return std::nullopt;
}

os_result<std::string> read_file(const std::string& path) {
    const HANDLE file = CreateFileW(to_wide(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    std::string content;
    char buf[16384];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) {
            const os_error error = last_error();
            CloseHandle(file);
            return error;
        }
        if (n == 0) break;
        content.append(buf, n);
    }
    CloseHandle(file);
    return content;
}

bool remove_file(const std::string& path) { return DeleteFileW(to_wide(path).c_str()) != 0; }

bool is_not_found(const os_error& error) {
    return error.code == ERROR_FILE_NOT_FOUND || error.code == ERROR_PATH_NOT_FOUND;
}

std::optional<os_error> write_file_atomically(const std::string& path, std::string_view bytes) {
    const auto temp = temporary_path_beside(path);
    if (!temp) return temp.error();
    const std::wstring wide_temp = to_wide(*temp);

    const HANDLE file =
        CreateFileW(wide_temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    bool written = true;
    while (written && !bytes.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        written = WriteFile(file, bytes.data(), chunk, &n, nullptr) != 0;
        bytes.remove_prefix(n);
    }
    written = written && FlushFileBuffers(file);
    const os_error write_error = last_error();
    CloseHandle(file);
    if (!written) {
        DeleteFileW(wide_temp.c_str());
        return write_error;
    }
    if (!MoveFileExW(wide_temp.c_str(), to_wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const os_error e = last_error();
        DeleteFileW(wide_temp.c_str());
        return e;
    }
    return std::nullopt;
}

std::optional<std::string> app_data_folder(std::string_view identifier) {
    const auto roaming = environment_variable("APPDATA");
    if (!roaming || roaming->empty() || !is_valid_utf8(*roaming)) return std::nullopt;
    return join_path(*roaming, identifier);
}

}  // namespace sys
