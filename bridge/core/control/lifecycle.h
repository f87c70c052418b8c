// Start and stop of the library's run, the start-error record, and what the
// load and unload entry points do.
#pragma once

#include <cstdint>

namespace vqb {

enum class unload_kind {
    library_unload,  // the host unloads the library: its threads still run
    process_exit,    // the process ends: on Windows its other threads are already gone
};

// 1 when the run started; 0 when it already runs or a step failed (the
// driver's open error is kept for the two getters below).
int32_t start_library();
// Ends the run and joins its workers; 1 when a run was stopped.
int32_t stop_library();
uint32_t last_start_error();
int32_t last_start_error_fatal();

// Closes an open diversion handle (its receive side shut down first, then the
// packet thread waited for, which takes what is still queued and ends; see
// packet_loop.h) and asks the service manager to stop the driver's service
// "vq_redir"; both whether or not the library runs. True when the service was
// asked to stop (the caller logs it).
bool stop_driver_service();

#ifdef VQBRIDGE_TEST_SEAMS  // test builds only, never the shipped library
// Failures the platform rarely shows, made to happen from now on.
struct lifecycle_faults {
    bool packet_thread_fails = false;  // the packet thread cannot start
};
void set_lifecycle_faults(lifecycle_faults faults);
#endif

// At load: records the host's process id and registers with Windows Sockets.
void library_load();

// At unload while the process lives: stops a running library, closes every proxy config's association
// sockets, frees the rules and every other table and cache.
void library_unload(unload_kind kind);

}  // namespace vqb
