#include "common/run_state.h"

#include <atomic>

namespace {
std::atomic<bool> running{false};
}  // namespace

bool loop_is_running() { return running.load(std::memory_order_acquire); }

void set_loop_running(bool value) { running.store(value, std::memory_order_release); }
