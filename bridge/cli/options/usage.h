#pragma once

namespace vqcli {

// The usage text on standard output; `program_path` is argument zero.
void print_usage(const char* program_path);

}  // namespace vqcli
