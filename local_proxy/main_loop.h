// velbo's run function: parse the options, bring every layer up in order, run
// the one event loop until a stop request, tear everything down again.
#pragma once

// Called once, just before the loop runs, with the first TCP listener's socket
// (-1 when there is none) and the caller's user data.
using ready_callback = void (*)(const int* listen_fd, void* user_data);

// 0 after a normal stop; a negative start-up code otherwise (-100 when a run is
// already active).
int vq_local_main_loop(int argc, char** argv, ready_callback ready, void* user_data);

// Thread-safe: asks the running loop to stop. Does nothing when none runs.
void request_loop_stop();

// setrlimit(RLIMIT_NOFILE) soft and hard to n: 0, or -6 (n < 1), -7 (EPERM),
// -8 (EINVAL), -9 (other).
int set_nofile(int n);

// Only warns: velbo always stays in the foreground.
void xdaemon();
