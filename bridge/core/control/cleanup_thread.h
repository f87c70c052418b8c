// Every 30 s while running: ages out connection entries (60 s idle), PID
// cache entries (older than 10 s) and trims the report list to 100.
#pragma once

namespace vqb {

void cleanup_thread();
// One sweep, as the thread makes it every 30 s.
void cleanup_sweep();

}  // namespace vqb
