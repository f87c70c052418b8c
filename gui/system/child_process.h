// Other programs started by argument vector: never through a command
// interpreter, so no text of an argument can change which program runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/os_error.h"

namespace sys {

struct environment_entry {
    std::string name;
    std::string value;
};

// Children start with standard input empty, both output streams captured,
// and on Windows without a console window (CREATE_NO_WINDOW).
struct program_start {
    // A path, or a bare name looked up in the absolute folders of PATH (with
    // ".exe" appended on Windows when it has no such ending); the current
    // folder is never searched.
    std::string program;
    std::vector<std::string> args;
    // The child's working folder; empty: this process's.
    std::string working_folder;
    // Added to the inherited environment, replacing variables of the same name.
    std::vector<environment_entry> extra_environment;
};

// How a child ended: its exit code, or (POSIX) the signal that ended it.
struct child_exit {
    std::optional<int> code;
    std::optional<int> signal;
};

struct finished_program {
    child_exit exit;
    std::string out;  // standard output and standard error, as the child wrote them
    std::string err;
};

// Starts the program, collects both output streams and waits, without a time
// limit, for its end.
os_result<finished_program> run_program(const program_start& start);

struct captured_run {
    int exit_code = 0;  // 128 plus the signal for a child ended by one
    std::string standard_output;
    std::string standard_error;
};

// run_program with the environment additions `extra`.
os_result<captured_run> run_captured(const std::string& program, const std::vector<std::string>& args,
                                     const std::vector<environment_entry>& extra);

// Output chunks and the end of a spawned child, reported with its process id
// from a watcher thread.
struct child_watch {
    std::function<void(std::uint32_t pid, std::string_view chunk)> out;
    std::function<void(std::uint32_t pid, std::string_view chunk)> err;
    std::function<void(std::uint32_t pid, child_exit exit)> ended;  // after both streams have closed
};

// A started child and the thread that watches it; the destructor waits for
// the child's end.
class spawned_child {
public:
    spawned_child(std::uint32_t pid, std::function<void()> join) : pid_(pid), join_(std::move(join)) {}
    spawned_child(spawned_child&& other) noexcept : pid_(other.pid_), join_(std::exchange(other.join_, nullptr)) {}
    spawned_child& operator=(spawned_child&&) = delete;
    ~spawned_child() {
        if (join_) join_();
    }
    std::uint32_t pid() const { return pid_; }

private:
    std::uint32_t pid_;
    std::function<void()> join_;
};

// Starts the program with its streams reported to `watch`.
os_result<spawned_child> spawn_program(const program_start& start, child_watch watch);

// The side program `name` in the folder of the running program (with ".exe"
// appended on Windows).
std::string side_program_path(std::string_view name);

// Hands a web, mail or telephone address to the system's default handler.
std::optional<os_error> open_with_default_handler(const std::string& target);

// The program's full path from a bare name, or nullopt when no folder of
// PATH holds it; a name with a folder part is returned as it is.
std::optional<std::string> find_program(std::string_view name);

}  // namespace sys
