// Windows build: the runtime's own header, then velbo's POSIX layer.
#pragma once
#include_next <sys/time.h>
#include "pelorin_posix.h"

// timeval's seconds are a long on Windows, not a time_t.
inline struct tm* localtime_r(const long* seconds, struct tm* out) {
    const time_t t = *seconds;
    return localtime_r(&t, out);
}
