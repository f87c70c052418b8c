// One line per event on stderr: "HH:MM:SS.mmm", a seven-character level field
// with the logging function and source line, the message, "\r\n".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

void log_timestamp(FILE* out);

#ifdef __MINGW32__
#define VELBO_PRINTF_FORMAT gnu_printf  // the C99 printf of the Windows build
#else
#define VELBO_PRINTF_FORMAT printf
#endif

// Writes one whole line (time prefix + formatted text) with a single write.
void log_line(const char* fmt, ...) __attribute__((format(VELBO_PRINTF_FORMAT, 1, 2)));

#define LOGW(fmt, ...) log_line(" WARN  [%s:%d] " fmt "\r\n", __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define LOGE(fmt, ...) log_line(" ERROR [%s:%d] " fmt "\r\n", __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// The same, logged under a given name where a helper speaks for its caller.
#define LOGW_AS(name, fmt, ...) log_line(" WARN  [%s:%d] " fmt "\r\n", name, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define LOGE_AS(name, fmt, ...) log_line(" ERROR [%s:%d] " fmt "\r\n", name, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Logs " WARN  [FATAL:<line>] <msg>" and ends the process with status -1.
[[noreturn]] void fatal_exit(int line, const char* msg);
#define FATAL(msg) fatal_exit(__LINE__, (msg))

// Text that came from outside (client names, settings values) made safe for a
// log line: control characters, DEL and backslash become escapes, so no input
// can end a line or forge another one.
std::string log_escape(std::string_view text);
