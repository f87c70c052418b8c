#include "control/cleanup_thread.h"

#include <chrono>

#include "engine/connection_table.h"
#include "engine/report_list.h"
#include "owner/owner_lookup.h"
#include "runtime/run_state.h"

namespace vqb {

namespace {
constexpr uint64_t pid_cache_sweep_age_ms = 10000;
}  // namespace

void cleanup_sweep() {
    sweep_connections(connection_idle_limit_ms);
    pid_cache_sweep(pid_cache_sweep_age_ms);
    report_list_trim(report_list_limit);
}

void cleanup_thread() {
    for (;;) {
        for (int i = 0; i < 30; ++i)
            if (!sleep_while_running(std::chrono::milliseconds(1000))) return;
        cleanup_sweep();
    }
}

}  // namespace vqb
