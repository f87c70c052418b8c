/*
 * Turns the library's reports into text lines and pushes them to the log queue, which leaves the
 * output to another thread. One verbosity level, read afresh on each call, decides which kind of
 * report passes.
 */
#include "bridge_callbacks.h"

#include <atomic>
#include <cstdio>

#include "log_queue.h"

namespace vqcli {

namespace {

// Atomic, so that callbacks on other threads can read the level while it is being changed.
std::atomic<int> g_verbose{0};

const char* or_question_mark(const char* text) { return text ? text : "?"; }

}  // namespace

void set_verbose_level(int level) { g_verbose.store(level); }

void VQBRIDGE_CALL on_bridge_log(const char* text) {
    const int level = g_verbose.load();
    if (level != 1 && level != 3) return;
    char line[log_line_size];
    std::snprintf(line, sizeof line, "[LOG]  %s\n", text ? text : "");
    log_queue_push(line);
}

void VQBRIDGE_CALL on_bridge_connection(const char* process_name, uint32_t process_id, const char* pid_source,
                                        const char* destination, uint16_t port, const char* route) {
    const int level = g_verbose.load();
    if (level != 2 && level != 3) return;
    char line[log_line_size];
    // The casts match %lu and %u, since uint32_t need not be unsigned long.
    std::snprintf(line, sizeof line, "[CONN] %s (PID:%lu/%s) -> %s:%u via %s\n", or_question_mark(process_name),
                  static_cast<unsigned long>(process_id), or_question_mark(pid_source),
                  or_question_mark(destination), static_cast<unsigned>(port), or_question_mark(route));
    log_queue_push(line);
}

}  // namespace vqcli
