// Reading the arguments into options. Only what can be told from the words
// alone is refused here; the checks that follow the elevation test are in
// option_checks.h.
#pragma once

#include <span>
#include <string>

#include "cli_options.h"

namespace vqcli {

enum class parse_outcome {
    run,         // options read, go on
    show_usage,  // no arguments or a help form: usage text, exit 0
    fail,        // exit 1 after printing `error` (nothing when it is empty)
};

struct parsed_command_line {
    parse_outcome outcome = parse_outcome::run;
    std::string error;  // the whole "ERROR: ..." line with its line end
    cli_options options;
};

// `args` are the arguments after the program path.
parsed_command_line parse_command_line(std::span<const char* const> args);

}  // namespace vqcli
