// One warning per burst of a condition that load or peers can repeat any
// number of times (sockets that cannot be opened, over-long datagrams). A
// burst lasts while occurrences follow each other within a quiet interval;
// whatever succeeds in between does not end it, so a condition that comes
// and goes under mixed load is still one burst and one line.
#pragma once

#include <cstdint>

// How long a condition must stay away before its next occurrence is logged.
constexpr uint64_t kLogBurstQuietMs = 5000;

// Milliseconds of the monotonic clock.
uint64_t monotonic_ms();

class log_burst {
public:
    // Records an occurrence at `now_ms` (monotonic_ms); true when it starts a
    // burst and is to be logged.
    bool occurs(uint64_t now_ms);
    // Forgets the burst (at teardown): the next occurrence is logged.
    void reset() { seen_ = false; }

private:
    bool seen_ = false;
    uint64_t last_ms_ = 0;
};
