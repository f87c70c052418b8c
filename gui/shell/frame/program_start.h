// The program's start-up: assemble the shell, create the application context
// on a thread of its own with a large stack, build, run.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qmvacc::frame {

inline constexpr std::array<std::string_view, 8> plugin_order{
    "shell", "http", "notification", "os", "process", "dialog", "store", "single-instance"};

// The context is built by generated code whose deep initialisers need more
// than the main thread's 1 MiB.
inline constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;
inline constexpr std::string_view context_thread_name = "creates the generated application context";
inline constexpr int fatal_exit_status = 101;

template <class Context>
class shell_assembly {
public:
    virtual ~shell_assembly() = default;
    virtual void create_default_builder() = 0;
    virtual void set_setup_hook() = 0;
    virtual void add_plugin(std::string_view name) = 0;
    virtual void set_command_handler() = 0;
    // The error's description when the build fails (a plugin's initialisation
    // included; a second start ends the process inside it with status 0).
    virtual std::optional<std::string> build(Context context) = 0;
    // Hands the thread to the event loop; returns only in tests.
    virtual void run() = 0;
};

struct thread_start_error {
    std::string description;
};
struct thread_task_failed {};

template <class Context>
using thread_outcome = std::variant<Context, thread_start_error, thread_task_failed>;

template <class Context>
class thread_starter {
public:
    virtual ~thread_starter() = default;
    // Runs the task on a new thread and waits for it.
    virtual thread_outcome<Context> run_and_join(std::string_view name, std::size_t stack_bytes,
                                                 std::function<std::optional<Context>()> task) = 0;
};

// Returns the exit status of a fatal stop (after writing its report to
// `errors`); 0 only when run() came back, which a real event loop never does.
template <class Context>
int start_program(shell_assembly<Context>& shell, thread_starter<Context>& threads,
                  std::function<std::optional<Context>()> context_body, std::ostream& errors) {
    shell.create_default_builder();
    shell.set_setup_hook();
    for (std::string_view plugin : plugin_order) shell.add_plugin(plugin);
    shell.set_command_handler();

    thread_outcome<Context> outcome =
        threads.run_and_join(context_thread_name, context_thread_stack, std::move(context_body));
    if (auto* refused = std::get_if<thread_start_error>(&outcome)) {
        errors << "unable to create thread with 8MiB stack: " << refused->description << '\n' << std::flush;
        return fatal_exit_status;
    }
    if (std::holds_alternative<thread_task_failed>(outcome)) {
        errors << "the generated application context failed during its creation\n" << std::flush;
        return fatal_exit_status;
    }
    if (std::optional<std::string> failure = shell.build(std::move(std::get<Context>(outcome)))) {
        errors << "error while running the application: " << *failure << '\n' << std::flush;
        return fatal_exit_status;
    }
    shell.run();
    return 0;
}

}  // namespace qmvacc::frame
