// The running flag every worker polls, and a sleep that ends as soon as the
// flag clears, so workers leave within moments of a stop.
#pragma once

#include <chrono>

namespace vqb {

bool is_running();
void set_running(bool running);

// Sleeps up to `limit`; returns whether the library is still running.
bool sleep_while_running(std::chrono::milliseconds limit);

}  // namespace vqb
