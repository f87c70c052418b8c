/*
 * Takes log lines from any thread and hands them to a sink on one writer thread, through a fixed
 * ring guarded by a mutex. Pushing stamps the text and copies it in; when the ring is full the new
 * line is dropped rather than making the caller wait. Start opens the queue and runs the writer;
 * stop closes it, lets the writer drain what is left and waits for it only up to a limit.
 */
#include "log_queue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "time_stamp.h"

namespace vqcli {

namespace {

using line = std::array<char, log_line_size>;

// Lives for the whole process and is never freed: a writer that outlived the
// stop's wait, or a library thread still pushing, may use it at any time.
struct log_queue {
    std::array<line, log_ring_slots> ring;
    size_t head = 0;  // next slot to fill
    size_t tail = 0;  // next slot to write
    size_t count = 0;
    // Guarded by the lock and read by the writer; pushers check active instead, before taking the
    // lock.
    bool accepting = false;
    bool writer_ended = true;
    std::atomic<uint32_t> dropped{0};
    std::atomic<int> active{0};
    std::mutex lock;
    std::condition_variable wake;   // the writer waits here for lines
    std::condition_variable ended;  // the stop waits here for the writer
    line_sink* sink = nullptr;
    std::thread writer;
};

log_queue& queue() {
    static log_queue& instance = *new log_queue;
    return instance;
}

void log_queue_writer_thread() {
    log_queue& q = queue();
    line text;
    for (;;) {
        uint32_t dropped = 0;
        {
            std::unique_lock guard(q.lock);
            q.wake.wait(guard, [&] { return q.count > 0 || !q.accepting; });
            // Queued lines are written before the end: with accepting false and count 3, three
            // more rounds run first.
            if (q.count == 0) {
                q.writer_ended = true;
                q.ended.notify_all();
                return;
            }
            text = q.ring[q.tail];
            q.tail = (q.tail + 1) % log_ring_slots;
            --q.count;
            dropped = q.dropped.exchange(0);
        }
        // The line was copied out, so this slow step runs without the lock and the slot can be
        // refilled meanwhile.
        q.sink->write(std::string_view(text.data()));
        // Lost lines are not reported; at least what follows them is pushed out.
        if (dropped > 0) q.sink->flush();
    }
}

class stdout_sink final : public line_sink {
public:
    void write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
    void flush() override { std::fflush(stdout); }
};

}  // namespace

line_sink& standard_output() {
    static stdout_sink sink;
    return sink;
}

bool log_queue_start(line_sink& sink) {
    log_queue& q = queue();
    {
        std::lock_guard guard(q.lock);
        // A writer left behind by a stop that timed out still uses the ring and the sink, so no
        // start succeeds until it has ended.
        if (q.active.load() != 0 || !q.writer_ended) return false;
        q.head = q.tail = q.count = 0;
        q.dropped.store(0);
        q.accepting = true;
        q.writer_ended = false;
        q.sink = &sink;
    }
    try {
        q.writer = std::thread(log_queue_writer_thread);
    } catch (const std::system_error&) {
        std::lock_guard guard(q.lock);
        q.accepting = false;
        q.writer_ended = true;
        return false;
    }
    q.active.store(1);
    return true;
}

void log_queue_push(const char* text) {
    log_queue& q = queue();
    if (text == nullptr || q.active.load() == 0) return;
    line entry;
    const size_t prefix = format_local_time_stamp(entry.data(), 32);
    // One byte is kept for the terminator; longer text is cut to fit.
    const size_t room = log_line_size - 1 - prefix;
    const size_t length = std::min(std::strlen(text), room);
    std::memcpy(entry.data() + prefix, text, length);
    entry[prefix + length] = '\0';
    {
        std::lock_guard guard(q.lock);
        if (q.count == log_ring_slots) {
            q.dropped.fetch_add(1);
            return;
        }
        std::memcpy(q.ring[q.head].data(), entry.data(), prefix + length + 1);
        q.head = (q.head + 1) % log_ring_slots;
        ++q.count;
    }
    q.wake.notify_one();
}

void log_queue_stop(std::chrono::milliseconds writer_wait) {
    log_queue& q = queue();
    int was_active = 1;
    // Only the caller that turns 1 into 0 goes on, so the thread is joined or detached once.
    if (!q.active.compare_exchange_strong(was_active, 0)) return;
    std::unique_lock guard(q.lock);
    q.accepting = false;
    q.wake.notify_one();
    if (q.ended.wait_for(guard, writer_wait, [&] { return q.writer_ended; })) {
        guard.unlock();
        q.writer.join();
    } else {
        guard.unlock();
        // The writer may still be inside the sink, so the sink must outlive it.
        q.writer.detach();
    }
}

}  // namespace vqcli
