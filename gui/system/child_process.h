// Running another program to its end with its output captured.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "system/os_error.h"

namespace sys {

struct captured_run {
    int exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

struct environment_entry {
    std::string name;
    std::string value;
};

// Starts `program` with `args` and the inherited environment plus `extra`
// (replacing variables of the same name), standard input empty, standard
// output and error captured, and on Windows without a console window
// (CREATE_NO_WINDOW). A `program` without a folder is looked up the way the
// system finds programs. Waits, without a time limit, until it has exited.
os_result<captured_run> run_captured(const std::string& program, const std::vector<std::string>& args,
                                     const std::vector<environment_entry>& extra);

}  // namespace sys
