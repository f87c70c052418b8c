/*
 * Drives the process-wide log queue with an in-memory sink in place of the console, and checks
 * which lines come out, in what order and with which flushes. The fixture starts the queue on its
 * sink; the tests push directly or through the bridge callbacks, then stop the queue before
 * reading the full result, since the stop waits for the writer. Holding the sink blocks the writer
 * inside a write, which makes a full ring or a late writer repeatable.
 */
#include "log_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_callbacks.h"

namespace vqcli {
namespace {

using namespace std::chrono_literals;

// Records what the writer writes and flushes; can hold the writer inside a write.
class recording_sink final : public line_sink {
public:
    void write(std::string_view line) override {
        std::unique_lock lock(mutex_);
        // Counted before the wait so that writer_held() can see a blocked writer. Without a hold
        // the count goes up and down under one unbroken lock, so a waiting test never sees it
        // above zero.
        ++writers_waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        --writers_waiting_;
        events_.push_back("W " + std::string(line));
    }
    void flush() override {
        std::lock_guard lock(mutex_);
        events_.push_back("F");
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Waits (bounded) until the writer is held inside a write.
    bool writer_held() {
        std::unique_lock lock(mutex_);
        // Gives up after 10 seconds with false, so a writer that takes no line fails the test
        // instead of hanging it.
        return changed_.wait_for(lock, 10s, [&] { return writers_waiting_ > 0; });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        // A copy made under the lock, as the writer may still be adding events.
        return events_;
    }
    // The written lines without their time stamps; checks every stamp.
    std::vector<std::string> lines() {
        static const std::regex stamp(R"(^W \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
        std::vector<std::string> out;
        // The copy from events() lives until the loop ends, so the match may point into e while
        // its suffix is copied out.
        for (const std::string& e : events()) {
            if (e == "F") continue;
            std::smatch m;
            EXPECT_TRUE(std::regex_search(e, m, stamp)) << e;
            out.push_back(m.suffix());
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int writers_waiting_ = 0;
    std::vector<std::string> events_;
};

class LogQueue : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(log_queue_start(sink)); }
    void TearDown() override {
        // Released first: a test that ended early on a failed ASSERT may still hold the writer,
        // and the stop would then wait its full 30 seconds. The writer has to end before the sink
        // is destroyed with the fixture.
        sink.release();
        log_queue_stop();
        set_verbose_level(0);
    }
    recording_sink sink;
};

TEST_F(LogQueue, LongLibraryLineIsCutTo511BytesWithItsStamp) {
    set_verbose_level(1);
    on_bridge_log(std::string(600, 'a').c_str());
    log_queue_stop();
    const std::vector<std::string> events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].size(), 2 + 511u);  // "W " and the line
    // The 511 bytes are 26 of time stamp, 7 of "[LOG]  " and 478 letters; the cut also takes the
    // line end that shorter lines keep.
    EXPECT_EQ(sink.lines()[0], "[LOG]  " + std::string(511 - 26 - 7, 'a'));  // no line end left
}

TEST_F(LogQueue, CallbacksFormatTheirLinesWithQuestionMarksForMissingTexts) {
    set_verbose_level(3);
    on_bridge_log("Ravenlink started");
    on_bridge_log(nullptr);
    on_bridge_connection("app.exe", 1234, "kernel", "example.com (1.2.3.4)", 443, "Proxy socks5://127.0.0.1:11500");
    on_bridge_connection(nullptr, 7, nullptr, nullptr, 53, nullptr);
    on_bridge_connection("app.exe", 7, "unknown", "1.2.3.4", 80, nullptr);
    log_queue_push(nullptr);  // ignored
    log_queue_stop();
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                                "[LOG]  Ravenlink started\n",
                                "[LOG]  \n",
                                "[CONN] app.exe (PID:1234/kernel) -> example.com (1.2.3.4):443 via Proxy "
                                "socks5://127.0.0.1:11500\n",
                                "[CONN] ? (PID:7/?) -> ?:53 via ?\n",
                                "[CONN] app.exe (PID:7/unknown) -> 1.2.3.4:80 via ?\n",
                            }));
}

TEST_F(LogQueue, VerboseLevelsChooseWhatIsQueued) {
    struct row {
        int level;
        std::vector<std::string> lines;
    };
    const row rows[] = {
        {0, {}},
        {1, {"[LOG]  log\n"}},
        {2, {"[CONN] a (PID:1/kernel) -> d:1 via Direct\n"}},
        {3, {"[LOG]  log\n", "[CONN] a (PID:1/kernel) -> d:1 via Direct\n"}},
    };
    for (const row& r : rows) {
        recording_sink level_sink;
        // On the first pass this ends the queue the fixture started, as a second start would be
        // refused; on later passes it does nothing.
        log_queue_stop();
        ASSERT_TRUE(log_queue_start(level_sink));
        set_verbose_level(r.level);
        on_bridge_log("log");
        on_bridge_connection("a", 1, "kernel", "d", 1, "Direct");
        // Must come before level_sink goes out of scope, since the writer uses it.
        log_queue_stop();
        EXPECT_EQ(level_sink.lines(), r.lines) << r.level;
    }
    ASSERT_TRUE(log_queue_start(sink));
}

TEST_F(LogQueue, FullRingDropsTheNewestLineAndTheNextWrittenLineIsFlushed) {
    sink.hold();
    log_queue_push("taken");
    // Once the writer sits in the write of "taken", that line has left the ring, so 4096 more fit
    // and the push after them is the one dropped.
    ASSERT_TRUE(sink.writer_held());
    for (size_t i = 0; i < log_ring_slots; ++i) log_queue_push(("line " + std::to_string(i)).c_str());
    log_queue_push("dropped");
    sink.release();
    log_queue_stop();

    const std::vector<std::string> events = sink.events();
    // One event for "taken", 4096 for the ring's lines and one flush make 4098.
    ASSERT_EQ(events.size(), 1 + log_ring_slots + 1);
    // Nothing had been dropped when "taken" was taken; the line taken after the
    // drop is followed by the one flush.
    EXPECT_EQ(std::count(events.begin(), events.end(), "F"), 1);
    EXPECT_EQ(events[2], "F");
    const std::vector<std::string> lines = sink.lines();
    EXPECT_EQ(lines.front(), "taken");
    EXPECT_EQ(lines[1], "line 0");
    EXPECT_EQ(lines.back(), "line 4095");
}

TEST_F(LogQueue, StopWritesEveryQueuedLineFirst) {
    sink.hold();
    log_queue_push("taken");
    ASSERT_TRUE(sink.writer_held());
    for (int i = 0; i < 100; ++i) log_queue_push(("line " + std::to_string(i)).c_str());
    // The stop needs its own thread because it blocks until the writer ends, which cannot happen
    // before release().
    std::thread stopper([] { log_queue_stop(); });
    std::this_thread::sleep_for(50ms);  // lets the stop begin while all 100 are queued
    sink.release();
    stopper.join();
    const std::vector<std::string> lines = sink.lines();
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines.back(), "line 99");

    log_queue_push("after the stop");
    EXPECT_EQ(sink.lines().size(), 101u);
}

TEST_F(LogQueue, PushesBeforeTheStartAreIgnoredAndAStopWithoutStartDoesNothing) {
    log_queue_stop();
    log_queue_stop();
    // Must not turn up in the sink after the later start.
    log_queue_push("while stopped");
    ASSERT_TRUE(log_queue_start(sink));
    EXPECT_FALSE(log_queue_start(sink));  // one queue per process
    log_queue_push("while started");
    log_queue_stop();
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"while started"});
}

TEST_F(LogQueue, AWriterThatOutlivesTheStopKeepsItsQueue) {
    sink.hold();
    log_queue_push("taken");
    ASSERT_TRUE(sink.writer_held());
    log_queue_push("queued");
    log_queue_stop(50ms);  // gives up on the held writer
    log_queue_push("after the stop");
    recording_sink other;
    EXPECT_FALSE(log_queue_start(other));  // the old writer still owns the queue

    // The writer goes on with the lock and the condition variable it had.
    sink.release();
    // Tries for about 10 seconds. The first start that succeeds ends the loop and shows that the
    // old writer has ended, so the events in sink are complete.
    for (int i = 0; i < 1000 && !log_queue_start(other); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"taken", "queued"}));
    log_queue_push("new");
    // The local sink other is destroyed before TearDown runs, so its writer has to end here.
    log_queue_stop();
    EXPECT_EQ(other.lines(), std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace vqcli
