// The checks of option values that come after the elevation test.
#pragma once

#include <string_view>

namespace vqcli {

// True when the program list names at least one program once split at "," and
// ";", trimmed of blanks and unquoted.
bool names_a_program(std::string_view list);

// True for a port list of digits, "," and "-" with at least one digit.
bool is_port_block_list(std::string_view list);

}  // namespace vqcli
