// The running process: its environment, its program file, its end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "system/os_error.h"

namespace sys {

// Native texts (paths, environment values) come back as UTF-8 when they are
// valid Unicode; a Windows text with an unpaired surrogate keeps it in its
// three-byte form, so a UTF-8 check rejects it as the system would.
std::optional<std::string> environment_variable(const char* name);

// Full path of the running program's file.
os_result<std::string> executable_path();

// This process's id.
std::uint32_t current_process_id();

// Ends the process with `code` at once: no static destructors, no atexit
// handlers; only the last step, when one is set, on the calling thread.
[[noreturn]] void end_process(int code);

// What end_process does first: let go of what other processes keep for this
// one (the window layer's web view, whose browser processes a quick restart
// would otherwise meet). It must be quick: the end waits for it. Null for
// none; a later one replaces it. From any thread.
void set_last_step(std::function<void()> step);

}  // namespace sys
