// POSIX stand-in for the Windows system calls.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "system/os_error.h"
#include "system/process.h"
#include "system/registry.h"
#include "system/secure_random.h"

namespace sys {

std::string os_error_message(int code) {
    std::string message = std::system_category().message(code);
    while (!message.empty() && std::strchr(" \t\r\n", message.back())) message.pop_back();
    return message;
}

// A variable set to an empty text yields an empty string, not nullopt.
std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

os_result<std::string> executable_path() {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return os_error{errno};
        // readlink adds no terminator and cuts a long path silently, so a completely filled buffer
        // may hold only part of it. A result of 256 bytes in the first buffer therefore leads to
        // another try with 512.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// getrandom may deliver fewer bytes than asked, so the loop goes on with the rest of the span. An
// interrupted call is repeated; other errors throw, so a normal return means the whole span is
// filled.
void secure_random(std::span<std::byte> out) {
    while (!out.empty()) {
        const ssize_t n = getrandom(out.data(), out.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::system_category(), "getrandom");
        out = out.subspan(static_cast<size_t>(n));
    }
}

os_result<registry_key> registry_key::open_current_user(std::string_view) { return os_error{ENOENT}; }

os_result<registry_key> registry_key::open_local_machine_32bit(std::string_view) { return os_error{ENOENT}; }

// Both open functions fail here, so no key holds a handle that needs releasing.
registry_key::~registry_key() = default;

std::optional<registry_value> registry_key::query(std::string_view) const { return std::nullopt; }

}  // namespace sys
