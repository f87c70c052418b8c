/*
 * Lets the first of several stop requests, on whatever thread, run the library's stop, and tells
 * the polling main thread when that stop has returned.
 */
#include "stop_request.h"

#include <atomic>

namespace vqcli {

namespace {

std::atomic<int32_t> g_running{0};
std::atomic<bool> g_stopped{false};
std::atomic<bridge_stop_function> g_stop{nullptr};

}  // namespace

void begin_running(bridge_stop_function stop) {
    g_stop.store(stop);
    g_stopped.store(false);
    // Set last, so a handler that reads 1 also finds the stop function stored.
    g_running.store(1);
}

bool console_ctrl_handler(uint32_t control_type) {
    if (control_type > 2) return false;
    // The exchange gives the old value to one caller alone.
    if (g_running.exchange(0) == 1) {
        g_stop.load()();
        g_stopped.store(true);
    }
    return true;
}

bool stop_finished() { return g_stopped.load(); }

}  // namespace vqcli
