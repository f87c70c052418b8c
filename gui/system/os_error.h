// Operating-system error codes and results that carry one. The system
// interface's calls (here and beside) have a Win32 implementation and a POSIX
// one that stands in for it on Linux, so that every command builds, runs and
// is tested there.
#pragma once

#include <string>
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
    const T* operator->() const { return &std::get<0>(v_); }
    const os_error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, os_error> v_;
};

// The system's message for `code`, trailing white space removed.
std::string os_error_message(int code);

}  // namespace sys
