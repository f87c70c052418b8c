// The pieces of the program the shell calls: the command handler, the
// set-up hook and the second-instance callback. (The context builder is in
// app_context.h.)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command/command_call.h"
#include "command/command_runtime.h"
#include "shell/shell_app.h"

namespace qmvacc {

// Hands a call of the program's own commands to dispatch_app_command and
// returns its answer: false when the name is not one of them.
bool invoke_handler_shim(command_runtime& runtime, command_call& call);

// A set-up failure; the shell ends the program with it.
struct setup_error {
    std::string text;
};

// Builds the tray through the window layer; its error's text becomes the hook's.
std::optional<setup_error> on_app_setup(shell_app& app);

// A second start handed over: writes "{package}, {args}, {cwd}" to standard
// output, emits "single-instance" with its SingleInstancePayload and shows
// the window "main" without focusing it, in that order; failures of the
// emit and the show are ignored.
void on_second_instance(shell_app& app, std::vector<std::string> args, std::string cwd);

}  // namespace qmvacc
