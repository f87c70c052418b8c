// Test helpers: calling commands the way the command bridge does, and
// changing this process's environment.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>

#include "commands/command_table.h"

namespace qmvacc {

struct command_answer {
    answer_kind kind = answer_kind::error;
    json value;  // the answer's JSON text, parsed
};

// Dispatches one call; the future yields its answer. Throws std::logic_error
// when the dispatcher does not handle the name.
std::future<command_answer> start_command(command_runtime& runtime, std::string name, command_payload args,
                                          std::span<const command_entry> commands = app_commands());

// start_command, then waits for the answer (a missing answer fails the test).
command_answer run_command(command_runtime& runtime, std::string name, command_payload args,
                           std::span<const command_entry> commands = app_commands());

// Runs a command body on the runtime and waits for its outcome (a missing
// outcome fails the test).
command_outcome run_body(command_runtime& runtime, std::function<asio::awaitable<command_outcome>()> body);

// The error text of an error answer; fails the test for a result.
std::string error_text_of(const command_answer& answer);

// Sets, or with nullopt removes, an environment variable of this process.
void set_environment(const char* name, const std::optional<std::string>& value);
// Sets a value that is not valid Unicode (a lone surrogate on Windows, a stray
// byte elsewhere).
void set_environment_not_unicode(const char* name);

}  // namespace qmvacc
