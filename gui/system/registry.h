// Reading the registry: the current user's hive, and the machine's in the
// view a 32-bit program has (where 32-bit installers register what they install).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "system/os_error.h"

namespace sys {

// Registry value types, as the registry reports them.
namespace reg_type {
inline constexpr std::uint32_t sz = 1;
inline constexpr std::uint32_t expand_sz = 2;
inline constexpr std::uint32_t binary = 3;
inline constexpr std::uint32_t dword = 4;
inline constexpr std::uint32_t dword_big_endian = 5;
inline constexpr std::uint32_t multi_sz = 7;
inline constexpr std::uint32_t qword = 11;
}  // namespace reg_type

struct registry_value {
    std::uint32_t type = 0;
    std::string data;  // the value's bytes as stored
};

// A registry key, open for reading. On POSIX there is no registry: opening
// answers "not found" (os error 2).
class registry_key {
public:
    static os_result<registry_key> open_current_user(std::string_view subkey);
    // HKEY_LOCAL_MACHINE's key as a 32-bit program sees it (KEY_WOW64_32KEY:
    // SOFTWARE\WOW6432Node\... for a 64-bit one).
    static os_result<registry_key> open_local_machine_32bit(std::string_view subkey);
    registry_key(registry_key&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    registry_key& operator=(registry_key&&) = delete;
    registry_key(const registry_key&) = delete;
    ~registry_key();

    // The value's type and data; nullopt when it is missing or cannot be read.
    std::optional<registry_value> query(std::string_view name) const;

private:
    explicit registry_key(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace sys
