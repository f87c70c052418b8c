// The small inline commands: process exit, program path, Windows folder and
// free-port search.
#pragma once

#include <cstdint>

#include "command/command_args.h"
#include "command/command_outcome.h"

namespace qmvacc {

// Flushes standard output and ends the process with code 0; never answers.
command_outcome safe_quit(const command_args& args);
// The running program's full path.
command_outcome get_exe_path(const command_args& args);
// `SystemRoot` from the environment, else "C:\Windows".
command_outcome get_system_root(const command_args& args);
// `start`, `end`: the lowest port p, start <= p < end, that a plain TCP
// listener on 127.0.0.1 can take now, else 0.
command_outcome get_a_available_port(const command_args& args);

std::uint16_t find_free_port(std::uint16_t start, std::uint16_t end);

}  // namespace qmvacc
