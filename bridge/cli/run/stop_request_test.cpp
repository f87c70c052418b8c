/*
 * Drives the stop request directly, with a counting function in place of the library's stop. The
 * state lives in globals of the tested code, so the steps build on each other: first no run, then
 * unhandled types, then six requests at once, then a fresh run per type.
 */
#include "stop_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vqcli {
namespace {

std::atomic<int> g_stops{0};
int32_t VQBRIDGE_CALL counting_stop() {
    g_stops.fetch_add(1);
    return 1;
}

TEST(StopRequest, OnlyStopControlsAreHandledAndTheLibraryStopsOnce) {
    g_stops = 0;
    EXPECT_TRUE(console_ctrl_handler(0));  // not running yet: handled, nothing to stop
    EXPECT_EQ(g_stops.load(), 0);
    EXPECT_FALSE(stop_finished());

    begin_running(&counting_stop);
    EXPECT_FALSE(console_ctrl_handler(5));  // e.g. log-off: the system's default applies
    EXPECT_FALSE(console_ctrl_handler(6));
    EXPECT_FALSE(stop_finished());
    std::vector<std::thread> requests;
    // The six requests race; whichever wins runs the stop, and the losers still answer true.
    for (uint32_t type : {0u, 1u, 2u, 0u, 1u, 2u}) requests.emplace_back([type] { EXPECT_TRUE(console_ctrl_handler(type)); });
    for (std::thread& t : requests) t.join();
    EXPECT_EQ(g_stops.load(), 1);
    EXPECT_TRUE(stop_finished());

    for (uint32_t type : {1u, 2u}) {
        g_stops = 0;
        begin_running(&counting_stop);
        EXPECT_TRUE(console_ctrl_handler(type));
        EXPECT_EQ(g_stops.load(), 1) << type;
    }
}

}  // namespace
}  // namespace vqcli
