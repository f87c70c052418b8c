// The operating-system calls of the command layer, behind one small interface:
// the Windows implementation uses Win32; the POSIX one stands in for it on
// Linux so that every command builds, runs and is tested there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sys {

// An operating-system error code (errno, or a Windows error code).
struct os_error {
    int code = 0;
    // "{message} (os error {code})": the system's message without trailing white space.
    std::string text() const;
};

// A value, or the operating-system error that prevented it.
template <class T>
class os_result {
public:
    os_result(T value) : v_(std::move(value)) {}
    os_result(os_error error) : v_(error) {}
    explicit operator bool() const { return v_.index() == 0; }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const os_error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, os_error> v_;
};

// The system's message for `code`, trailing white space removed.
std::string os_error_message(int code);

// Native texts (paths, environment values) come back as UTF-8 when they are
// valid Unicode; a Windows text with an unpaired surrogate keeps it in its
// three-byte form, so a UTF-8 check rejects it as the system would.
std::optional<std::string> environment_variable(const char* name);

// Full path of the running program's file.
os_result<std::string> executable_path();

// Ends the process with `code` at once: no static destructors, no atexit handlers.
[[noreturn]] void end_process(int code);

// Fills `out` from the system's secure random generator; throws std::system_error.
void secure_random(std::span<std::byte> out);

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

// A key of the current user's registry hive, open for reading. On POSIX there
// is no registry: opening answers "not found" (os error 2).
class registry_key {
public:
    static os_result<registry_key> open_current_user(std::string_view subkey);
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
