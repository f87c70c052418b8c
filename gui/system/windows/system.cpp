// Win32 implementation of the system calls.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <system_error>
#include <vector>

#include "system/os_error.h"
#include "system/process.h"
#include "system/registry.h"
#include "system/secure_random.h"
#include "system/text_encoding.h"
#include "system/windows/last_error.h"
#include "system/windows/wide_text.h"

namespace sys {

std::string os_error_message(int code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0) return "Unknown error";
    std::string message = from_wide(std::wstring_view(buf, n), unpaired_surrogates::replace);
    LocalFree(buf);
    while (!message.empty() && std::string_view(" \t\r\n").find(message.back()) != std::string_view::npos) {
        message.pop_back();
    }
    return message;
}

std::optional<std::string> environment_variable(const char* name) {
    const std::wstring wide_name = to_wide(name);
    std::vector<wchar_t> buf(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        if (n < buf.size()) return from_wide(std::wstring_view(buf.data(), n), unpaired_surrogates::keep);
        buf.resize(n);  // n is the size needed, terminator included
    }
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

os_result<std::string> executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return last_error();
        if (n < buf.size()) return from_wide(std::wstring_view(buf.data(), n), unpaired_surrogates::keep);
        if (buf.size() >= 32768) return os_error{ERROR_INSUFFICIENT_BUFFER};  // longer than any Windows path
        buf.resize(buf.size() * 2);
    }
}

void secure_random(std::span<std::byte> out) {
    while (!out.empty()) {
        const ULONG n = static_cast<ULONG>(std::min<size_t>(out.size(), ULONG_MAX));
        const NTSTATUS status =
            BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
        out = out.subspan(n);
    }
}

namespace {

os_result<HKEY> open_registry_key(HKEY root, std::string_view subkey, REGSAM view) {
    HKEY key = nullptr;
    const LSTATUS rc = RegOpenKeyExW(root, to_wide(subkey).c_str(), 0, KEY_READ | view, &key);
    if (rc != ERROR_SUCCESS) return os_error{static_cast<int>(rc)};
    return key;
}

}  // namespace

os_result<registry_key> registry_key::open_current_user(std::string_view subkey) {
    auto key = open_registry_key(HKEY_CURRENT_USER, subkey, 0);
    if (!key) return key.error();
    return registry_key(*key);
}

os_result<registry_key> registry_key::open_local_machine_32bit(std::string_view subkey) {
    auto key = open_registry_key(HKEY_LOCAL_MACHINE, subkey, KEY_WOW64_32KEY);
    if (!key) return key.error();
    return registry_key(*key);
}

registry_key::~registry_key() {
    if (handle_) RegCloseKey(static_cast<HKEY>(handle_));
}

std::optional<registry_value> registry_key::query(std::string_view name) const {
    const std::wstring wide_name = to_wide(name);
    registry_value value;
    value.data.resize(2048);
    // A value that grows between the size query and the read asks again; a few
    // rounds are enough for any real writer.
    for (int round = 0; round < 8; ++round) {
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(value.data.size());
        const LSTATUS rc = RegQueryValueExW(static_cast<HKEY>(handle_), wide_name.c_str(), nullptr, &type,
                                            reinterpret_cast<BYTE*>(value.data.data()), &size);
        if (rc == ERROR_MORE_DATA) {
            value.data.resize(size);
            continue;
        }
        if (rc != ERROR_SUCCESS) return std::nullopt;
        value.type = type;
        value.data.resize(size);
        return value;
    }
    return std::nullopt;
}

}  // namespace sys
