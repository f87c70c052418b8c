#pragma once

#include <cstddef>

namespace vqcli {

// "[YYYY-MM-DD hh:mm:ss.mmm] " in local time into `out`; the length written.
size_t format_local_time_stamp(char* out, size_t size);

}  // namespace vqcli
