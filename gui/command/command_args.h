// A call's arguments, read by key before a command body runs.
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "command/argument_key.h"
#include "command/command_call.h"

namespace qmvacc {

// Rejects the call; what() is the whole text the page gets:
// "invalid args `{key}` for command `{command}`: {reason}".
class argument_error : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

class command_args {
public:
    // Any key may be read (the shell plugins' calls).
    command_args(std::string command, command_payload payload)
        : command_(std::move(command)), payload_(std::move(payload)) {}
    // Only the declared keys, each as its declared type: reading another is a
    // fault of the program (std::logic_error), so the declaration, which the
    // command list prints, cannot drift from what the body reads.
    command_args(std::string command, command_payload payload, std::span<const argument_key> declared)
        : command_(std::move(command)), payload_(std::move(payload)), declared_(declared) {}

    // The required argument under `key`, read as T: bool, std::int32_t,
    // std::uint16_t, std::uint64_t, std::string, std::vector<std::string>,
    // HttpRequest or json (any value).
    template <class T>
    T get(std::string_view key) const;

    // A text that may be absent or null.
    std::optional<std::string> get_optional_text(std::string_view key) const;

private:
    void check_declared(std::string_view key, argument_type type) const;
    const json* find(std::string_view key) const;
    [[noreturn]] void reject(std::string_view key, std::string_view reason) const;

    std::string command_;
    command_payload payload_;
    std::optional<std::span<const argument_key>> declared_;
};

}  // namespace qmvacc
