// run_admin_command: starts a program with administrator rights through
// PowerShell's "Start-Process -Verb RunAs" and answers its process id.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/command_args.h"
#include "command/command_outcome.h"
#include "command/command_runtime.h"

namespace qmvacc {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string process_name;  // final component of `program` as passed

    json to_json() const;
};

// Arguments `program`, `args` and `cwd` (text, null or absent). Blocks its
// worker through the consent prompt and up to 15 s of waiting for the id.
asio::awaitable<command_outcome> run_admin_command(command_runtime& runtime, command_args args);

std::variant<ProcessEntry, command_error> run_admin_in_dir(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const std::optional<std::string>& cwd);

// The started process's id, or the error text.
std::variant<std::uint32_t, command_error> run_elevated_powershell(const std::string& program,
                                                                   const std::vector<std::string>& args,
                                                                   const std::optional<std::string>& cwd);

// "admin-run-as-admin-{own pid}-{time stamp}.{extension}" in the temporary folder.
std::string admin_temp_path(std::string_view extension);

// A process id as the output file holds it (already trimmed): an optional
// "+" and decimal digits that fit 32 bits; otherwise the reason it is not.
std::variant<std::uint32_t, std::string> parse_pid(std::string_view text);

#ifdef QMVACC_TEST_SEAMS  // test builds only, never the shipped program
// The clock of the wait for the started process's id: what time it is, and a
// pause between two looks at the result files. While one is set, the wait
// uses it instead of the system's clock and sleep.
struct pid_wait_clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> pause;
};
// nullptr: the system's again. The clock must outlive every wait that uses it.
void set_pid_wait_clock(const pid_wait_clock* clock);
#endif

}  // namespace qmvacc
