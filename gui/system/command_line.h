// A Windows command line from an argument vector: each argument quoted so
// that the child's CommandLineToArgvW gives back exactly the same vector.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace sys {

// One argument after the program name.
std::string quote_windows_argument(std::string_view arg);

// The program path (quoted; it never holds a quotation mark), then the
// arguments, separated by spaces.
std::string windows_command_line(std::string_view program, std::span<const std::string> args);

}  // namespace sys
