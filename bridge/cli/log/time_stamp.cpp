/*
 * Formats the current local time as the fixed-width prefix of a log line, cutting it when the
 * buffer is short.
 */
#include "time_stamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vqcli {

size_t format_local_time_stamp(char* out, size_t size) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds, so the two parts belong together.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    const int n = std::snprintf(out, size, "[%04u-%02u-%02u %02u:%02u:%02u.%03u] ",
                                static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                                static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                                static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec),
                                static_cast<unsigned>(millis));
    if (n < 0) return 0;
    // snprintf returns the length it needed, not what it wrote: with a size of 20 the stamp needs
    // 26, and 19 is returned.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

}  // namespace vqcli
