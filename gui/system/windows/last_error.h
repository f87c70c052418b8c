// The calling thread's last Windows error as an os_error.
#pragma once

#include <windows.h>

#include "system/os_error.h"

namespace sys {

inline os_error last_error() { return os_error{static_cast<int>(GetLastError())}; }

}  // namespace sys
