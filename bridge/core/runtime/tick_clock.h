// Milliseconds since boot, the time base of every age and expiry in the
// library. Tests put a clock of their own in its place.
#pragma once

#include <cstdint>

namespace vqb {

uint64_t tick_ms();

// Milliseconds from `then` to `now`, 0 when `then` is later: another thread may
// stamp an entry after a sweep or lookup read the clock, and that entry is the
// youngest, not the oldest.
constexpr uint64_t elapsed_ms(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

using tick_source = uint64_t (*)();
// nullptr restores the system clock.
void set_tick_source(tick_source source);

}  // namespace vqb
