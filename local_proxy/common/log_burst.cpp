#include "common/log_burst.h"

#include <ctime>

uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool log_burst::occurs(uint64_t now_ms) {
    const bool starts = !seen_ || now_ms - last_ms_ >= kLogBurstQuietMs;
    seen_ = true;
    last_ms_ = now_ms;
    return starts;
}
