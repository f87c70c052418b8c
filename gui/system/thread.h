// A thread with a chosen stack size, run to its end before the caller goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace sys {

// Runs `body` on a new thread named `name` with a stack of `stack_bytes` and
// waits for it; the system's description of the failure when the thread
// cannot be started.
std::optional<std::string> run_on_thread(std::size_t stack_bytes, const char* name, const std::function<void()>& body);

}  // namespace sys
