/*
 * Splits a time point into its UTC date and time of day, cut to whole milliseconds, and prints
 * both with fixed-width fields.
 */
#include "commands/udp_relay/utc_time.h"

#include <cstdio>

namespace qmvacc {

std::string utc_time_text(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor, not a truncating cast: 1 ms before the epoch becomes 1969-12-31 23:59:59.999, so the
    // time of day is never negative.
    const auto ms = floor<milliseconds>(when);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%03d UTC", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

}  // namespace qmvacc
