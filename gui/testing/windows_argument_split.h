// The reverse of Windows command-line quoting, by the rules the C runtime
// and CommandLineToArgvW document, for the tests' stand-ins of Windows
// programs on Linux.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmvacc {

// The arguments of a command-line tail (the part after the program name).
std::vector<std::string> split_windows_arguments(std::string_view line);

}  // namespace qmvacc
