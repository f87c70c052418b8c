#include "common/log.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>

void log_timestamp(FILE* out) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    fprintf(out, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
            static_cast<long>(tv.tv_usec / 1000));
}

void log_line(const char* fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    flockfile(stderr);
    log_timestamp(stderr);
    fputs(text, stderr);
    if (static_cast<size_t>(n) >= sizeof text) fputs("...\r\n", stderr);  // keep the line ending
    funlockfile(stderr);
}

void fatal_exit(int line, const char* msg) {
    log_line(" WARN  [%s:%d] %s\r\n", "FATAL", line, msg);
    exit(-1);
}

std::string log_escape(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += '\\';
            out += 'x';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
