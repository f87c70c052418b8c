#include "system/os_error.h"
#include "system/process.h"

#include <cstdlib>

namespace sys {

std::string os_error::text() const { return os_error_message(code) + " (os error " + std::to_string(code) + ")"; }

void end_process(int code) { std::_Exit(code); }

}  // namespace sys
