// get_start_app_info: an executable's display name and identifier, read from
// its version information by the description script.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "command/command_args.h"
#include "command/command_outcome.h"
#include "command/command_runtime.h"

namespace qmvacc {

// Argument `path`. Answers {"name", "appId"}; whatever PowerShell does, a
// member it does not give takes its fallback (the path's file stem, the
// canonical path). Fails only when the temporary files cannot be written.
asio::awaitable<command_outcome> get_start_app_info(command_runtime& runtime, command_args args);

// The body, run where blocking is allowed.
command_outcome describe_executable(const std::string& path);

}  // namespace qmvacc
