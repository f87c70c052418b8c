// The program's commands: the page's vocabulary as far as it is built.
#pragma once

#include <span>

#include "command/dispatcher.h"

namespace qmvacc {

// The registered commands, in the table's order.
std::span<const command_entry> app_commands();

// dispatch_command over app_commands().
bool dispatch_app_command(command_runtime& runtime, command_call& call);

}  // namespace qmvacc
