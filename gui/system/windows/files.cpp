// Win32 files: read, crash-safe replace, the data folder.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "system/files.h"
#include "system/process.h"
#include "system/secure_random.h"
#include "system/windows/wide_text.h"

namespace sys {
namespace {
os_error last_error() { return os_error{static_cast<int>(GetLastError())}; }
}  // namespace

os_result<std::string> read_file(const std::string& path) {
    const HANDLE file = CreateFileW(to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    std::string bytes;
    char buf[16384];
    DWORD n = 0;
    for (;;) {
        if (!ReadFile(file, buf, sizeof(buf), &n, nullptr)) {
            const os_error e = last_error();
            CloseHandle(file);
            return e;
        }
        if (n == 0) break;
        bytes.append(buf, n);
    }
    CloseHandle(file);
    return bytes;
}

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
