#include "runtime/log_message.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace vqb {

namespace {
std::atomic<VQBridgeLogCallback> g_log_callback{nullptr};
std::atomic<VQBridgeConnectionCallback> g_connection_callback{nullptr};
}  // namespace

void log_message(const char* fmt, ...) {
    const VQBridgeLogCallback callback = g_log_callback.load(std::memory_order_acquire);
    if (callback == nullptr) return;
    char line[1024];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    if (n >= 0) callback(line);
}

std::string format_log_line(const char* fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return n >= 0 ? std::string(line) : std::string();
}

void set_log_callback(VQBridgeLogCallback callback) { g_log_callback.store(callback, std::memory_order_release); }

void set_connection_callback(VQBridgeConnectionCallback callback) {
    g_connection_callback.store(callback, std::memory_order_release);
}

bool log_callback_set() { return g_log_callback.load(std::memory_order_acquire) != nullptr; }

VQBridgeConnectionCallback connection_callback() { return g_connection_callback.load(std::memory_order_acquire); }

}  // namespace vqb
