#include "runtime/run_state.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/no_destructor.h"

namespace vqb {

namespace {

std::atomic<bool> g_running{false};

struct stop_signal {
    std::mutex mutex;
    std::condition_variable changed;
};

stop_signal& signal() {
    static no_destructor<stop_signal> instance;
    return *instance;
}

}  // namespace

bool is_running() { return g_running.load(std::memory_order_acquire); }

void set_running(bool running) {
    stop_signal& s = signal();
    {
        std::lock_guard lock(s.mutex);
        g_running.store(running, std::memory_order_release);
    }
    s.changed.notify_all();
}

bool sleep_while_running(std::chrono::milliseconds limit) {
    stop_signal& s = signal();
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, limit, [] { return !g_running.load(std::memory_order_acquire); });
    return g_running.load(std::memory_order_acquire);
}

}  // namespace vqb
