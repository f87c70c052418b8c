// The library's diagnostics and reports go to callbacks the host sets.
#pragma once

#include <string>

#include "vq_bridge_core.h"

// printf checking of the format texts; mingw's GCC needs the GNU form, as its
// plain printf means Microsoft's.
#if defined(__GNUC__) && !defined(__clang__)
#define VQB_PRINTF_FORMAT(a, b) __attribute__((format(gnu_printf, a, b)))
#else
#define VQB_PRINTF_FORMAT(a, b) __attribute__((format(printf, a, b)))
#endif

namespace vqb {

// Formats one line (cut at 1023 characters) and hands it to the log callback;
// does nothing while none is set. Safe on any thread; takes no lock.
void log_message(const char* fmt, ...) VQB_PRINTF_FORMAT(1, 2);
// The line log_message would pass on, for callers that collect lines under a
// lock and log them after releasing it.
std::string format_log_line(const char* fmt, ...) VQB_PRINTF_FORMAT(1, 2);

void set_log_callback(VQBridgeLogCallback callback);
// Whether a log callback is set, for callers that skip costly formatting.
bool log_callback_set();
void set_connection_callback(VQBridgeConnectionCallback callback);
VQBridgeConnectionCallback connection_callback();

}  // namespace vqb
