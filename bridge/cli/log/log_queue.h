// The console log queue: the library's callbacks run on its own threads, many
// times a second, and must never wait for the console. They time-stamp a line
// and put it into a fixed ring; one writer thread writes the lines in order.
// A full ring drops the newest line; the writer then flushes after its next
// line. One queue per process.
#pragma once

#include <chrono>

#include "line_sink.h"

namespace vqcli {

inline constexpr size_t log_ring_slots = 4096;
inline constexpr size_t log_line_size = 512;  // with the terminating zero

// Starts the writer thread; false when it cannot be created (pushes are then
// ignored). Also false while the writer of an earlier start has not ended.
bool log_queue_start(line_sink& sink = standard_output());

// Time-stamps and queues one line; ignored for a missing text and while the
// queue is not started.
void log_queue_push(const char* text);

// Lets the writer write every queued line and end, waiting for it at most
// `writer_wait`. A writer that has not ended by then is left running, and the
// queue it uses (lock and condition variable included) stays in place; no new
// start is possible until it ends.
void log_queue_stop(std::chrono::milliseconds writer_wait = std::chrono::seconds(30));

}  // namespace vqcli
