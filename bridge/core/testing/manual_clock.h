// Test helper: a clock that moves only when the test moves it. A test puts it
// in place of the system clock with set_tick_source(&manual_now) after
// setting manual_now_ms, then adds to manual_now_ms to let time pass.
#pragma once

#include <atomic>
#include <cstdint>

namespace vqb {

inline std::atomic<uint64_t> manual_now_ms{0};
inline uint64_t manual_now() { return manual_now_ms.load(); }

}  // namespace vqb
