#include "common/log_burst.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Occurrence times (ms) and whether each starts a burst.
TEST(LogBurst, OneLinePerBurstEndedOnlyByAQuietInterval) {
    struct Case {
        const char* what;
        std::vector<uint64_t> times;
        std::vector<bool> logged;
    } cases[] = {
        {"the first occurrence", {1000}, {true}},
        {"a burst", {0, 1, 2, 3}, {true, false, false, false}},
        {"sparse occurrences, each within the interval of the last", {0, 4000, 8000, 12000}, {true, false, false, false}},
        {"a quiet interval between two bursts", {0, 10, 10 + kLogBurstQuietMs}, {true, false, true}},
        {"just under the interval", {0, kLogBurstQuietMs - 1, 2 * kLogBurstQuietMs - 2}, {true, false, false}},
    };
    for (const auto& c : cases) {
        log_burst burst;
        std::vector<bool> got;
        for (uint64_t t : c.times) got.push_back(burst.occurs(t));
        EXPECT_EQ(got, c.logged) << c.what;
    }
}

TEST(LogBurst, ResetLogsTheNextOccurrence) {
    log_burst burst;
    EXPECT_TRUE(burst.occurs(0));
    EXPECT_FALSE(burst.occurs(1));
    burst.reset();
    EXPECT_TRUE(burst.occurs(2));
}

}  // namespace
