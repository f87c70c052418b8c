// A call's arguments, read by key before a command body runs.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "command/command_call.h"

namespace qmvacc {

// Rejects the call; what() is the whole text the page gets:
// "invalid args `{key}` for command `{command}`: {reason}".
class argument_error : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

class command_args {
public:
    command_args(std::string command, command_payload payload)
        : command_(std::move(command)), payload_(std::move(payload)) {}

    // The required argument under `key`, read as T: std::uint16_t,
    // std::uint64_t, std::string, std::vector<std::string> or HttpRequest.
    template <class T>
    T get(std::string_view key) const;

    // A text that may be absent or null.
    std::optional<std::string> get_optional_text(std::string_view key) const;

private:
    const json* find(std::string_view key) const;
    [[noreturn]] void reject(std::string_view key, std::string_view reason) const;

    std::string command_;
    command_payload payload_;
};

}  // namespace qmvacc
