// The Windows command-line quoting that CommandLineToArgvW and the C
// runtime's argument parser reverse: each argument comes back out unchanged,
// whatever spaces, quotes or backslashes it holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sys {

// One argument, quoted only when it must be.
std::string quote_windows_argument(std::string_view argument);

// The arguments quoted and joined with single spaces.
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace sys
