// get_exe_icon: an executable's associated icon as Base64 PNG, extracted by
// the icon script.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "command/command_args.h"
#include "command/command_outcome.h"
#include "command/command_runtime.h"

namespace qmvacc {

// Argument `path`. Answers the Base64 text; there is no fallback, every
// failure is an error.
asio::awaitable<command_outcome> get_exe_icon(command_runtime& runtime, command_args args);

// The body, run where blocking is allowed.
command_outcome extract_icon(const std::string& path);

}  // namespace qmvacc
