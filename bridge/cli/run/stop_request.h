// The running flag of a started library and what a stop request does with it:
// the library's stop runs once, however many requests arrive, and the main
// thread goes on only after that stop has ended.
#pragma once

#include <cstdint>

#include "vq_bridge_core.h"

namespace vqcli {

using bridge_stop_function = int32_t(VQBRIDGE_CALL*)();

// Sets the running flag. Called before the handler is installed, so that a
// request arriving right after the installation finds the flag set.
void begin_running(bridge_stop_function stop);

// Console control types 0 (Ctrl+C), 1 (Ctrl+Break) and 2 (console close)
// stop a running library and count as handled; any other type is not handled.
bool console_ctrl_handler(uint32_t control_type);

// True once a request has cleared the flag and the library's stop returned.
bool stop_finished();

}  // namespace vqcli
