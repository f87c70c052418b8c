// Start and stop of the library's run, the start-error record, and what the
// load and unload entry points do.
#pragma once

namespace vqb {

// Closes an open diversion handle (shut down both ways first, so the packet
// thread's receive ends) and asks the service manager to stop the driver's
// service "vq_redir"; both whether or not the library runs.
void stop_driver_service();

// At load: records the host's process id and registers with Windows Sockets.
void library_load();

enum class unload_kind {
    library_unload,  // the host unloads the library: its threads still run
    process_exit,    // the process ends: on Windows its other threads are already gone
};
// At unload: stops a running library, closes every proxy config's association
// sockets, frees the rules and every other table and cache.
void library_unload(unload_kind kind);

}  // namespace vqb
