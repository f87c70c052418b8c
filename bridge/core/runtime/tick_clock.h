// Milliseconds since boot, the time base of every age and expiry in the
// library. Tests put a clock of their own in its place.
#pragma once

#include <cstdint>

namespace vqb {

uint64_t tick_ms();

using tick_source = uint64_t (*)();
// nullptr restores the system clock.
void set_tick_source(tick_source source);

}  // namespace vqb
