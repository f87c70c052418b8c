#include "runtime/tick_clock.h"

#include <atomic>
#include <chrono>

namespace vqb {

namespace {

uint64_t steady_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::atomic<tick_source> g_source{&steady_ms};

}  // namespace

uint64_t tick_ms() { return g_source.load(std::memory_order_relaxed)(); }

void set_tick_source(tick_source source) { g_source.store(source ? source : &steady_ms, std::memory_order_relaxed); }

}  // namespace vqb
