// What the PowerShell-based commands share: the time stamp of their file
// names, the PowerShell search of the two inspection commands, and the
// inspection run (fixed script and path file in the temporary folder,
// PowerShell on them, result file left to the command).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "command/command_args.h"
#include "command/command_outcome.h"
#include "command/command_runtime.h"
#include "system/os_error.h"

namespace qmvacc {

// Every script is written behind it, so that Windows PowerShell reads it as
// UTF-8 and not in the ANSI code page.
inline constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";

// Whole milliseconds since 1970-01-01 UTC in decimal; "0" for earlier times.
std::string unix_millis_text(std::chrono::system_clock::time_point when);
// The same for the current time.
std::string time_stamp();

// SystemRoot's System32 and SysWOW64 copies, then the usual system folder;
// the first that is an absolute path and exists, else the bare
// "powershell.exe" for the system's program search.
std::string find_powershell_path();

// A path as a text for an environment value or an argument: empty when it
// is not valid UTF-8.
std::string path_as_text(const std::string& path);

// A file's content as UTF-8 text, or why it could not be read: the system's
// error text, or "stream did not contain valid UTF-8".
struct text_file_read {
    std::string text;
    std::string error;  // empty: read
};
text_file_read read_text_file(const std::string& path);

// One inspection command's files and script.
struct inspection_spec {
    std::string_view prefix;         // "qmv_start_app_"
    std::string_view result_suffix;  // ".json"
    std::string_view script;         // the fixed script text, without byte-order mark
    bool log_file = false;           // an empty ".log" file named in QMV_LOG_PATH
    bool remove_files_after_failed_start = false;
};

// How the run ended: PowerShell's exit code, or why it did not start.
struct inspection_run {
    std::string result_path;
    sys::os_result<int> exit_code = sys::os_error{};
};

// Writes the script and path files, runs PowerShell on them and removes
// them again. A failure to write the files ends the run with its error text.
std::variant<inspection_run, command_error> run_inspection(const inspection_spec& spec, const std::string& path);

// The task of an inspection command: reads `path` and runs `body` on it where
// blocking is allowed.
asio::awaitable<command_outcome> run_inspection_command(command_runtime& runtime, command_args args,
                                                        command_outcome (*body)(const std::string& path));

}  // namespace qmvacc
