// Commands by name: `dispatch_command` takes each call the command bridge
// delivers, reads its arguments and has exactly one answer
// delivered (only `safe_quit` ends the process instead).
#pragma once

#include <asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "command/command_args.h"
#include "command/command_call.h"
#include "command/command_outcome.h"
#include "command/command_runtime.h"

namespace qmvacc {

// Inline commands run on the thread that delivers the call and answer before
// the dispatcher returns; task commands run on the runtime's workers.
using inline_command = command_outcome (*)(const command_args& args);
using task_command = asio::awaitable<command_outcome> (*)(command_runtime& runtime, command_args args);

struct command_entry {
    std::string_view name;
    std::variant<inline_command, task_command> body;
    std::span<const argument_key> arguments = {};  // in the order the body reads them
};

// False, without answering, when the name (compared exactly) is not a
// registered command: the bridge then rejects the call with
// command_not_found_text. True when the call has been taken over.
bool dispatch_command(std::span<const command_entry> commands, command_runtime& runtime, command_call& call);

// Delivers a body's outcome: the result as JSON text, or the error text as a
// JSON string (a result that is not valid JSON text becomes a JSON error).
void deliver_outcome(answer_channel& answer, const command_outcome& outcome);

// "Command {name} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace qmvacc
