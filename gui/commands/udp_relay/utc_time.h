// UTC time as the diagnostic lines write it.
#pragma once

#include <chrono>
#include <string>

namespace qmvacc {

// "%Y-%m-%d %H:%M:%S.mmm UTC", e.g. "2024-05-01 08:09:10.042 UTC".
std::string utc_time_text(std::chrono::system_clock::time_point when);

}  // namespace qmvacc
