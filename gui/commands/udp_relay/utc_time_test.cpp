/*
 * Checks the text at the epoch, in mid-year with padded fields, and in the last millisecond of a
 * year.
 */
#include "commands/udp_relay/utc_time.h"

#include <gtest/gtest.h>

namespace qmvacc {

namespace {

TEST(UtcTime, Format) {
    using namespace std::chrono;
    EXPECT_EQ(utc_time_text(system_clock::time_point{}), "1970-01-01 00:00:00.000 UTC");
    // The 999 microseconds show that the fraction is cut, not rounded: 42.999 ms prints as .042.
    const auto when = sys_days{year{2024} / 5 / 1} + hours{8} + minutes{9} + seconds{10} + milliseconds{42} + microseconds{999};
    EXPECT_EQ(utc_time_text(when), "2024-05-01 08:09:10.042 UTC");
    EXPECT_EQ(utc_time_text(sys_days{year{2023} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{999}),
              "2023-12-31 23:59:59.999 UTC");
}

}  // namespace

}  // namespace qmvacc
