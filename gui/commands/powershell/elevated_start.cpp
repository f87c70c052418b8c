#include "commands/powershell/elevated_start.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/powershell/embedded_scripts.h"
#include "commands/powershell/path_text.h"
#include "commands/powershell/powershell_runner.h"
#include "system/child_process.h"
#include "system/files.h"
#include "system/process.h"
#include "system/text_encoding.h"
#include "system/windows_command_line.h"

namespace qmvacc {
namespace {

constexpr auto pid_wait_limit = std::chrono::seconds(15);
constexpr auto poll_interval = std::chrono::milliseconds(100);

// The launcher's files; the inputs are read by the script, never written into it.
struct launcher_files {
    std::string script = admin_temp_path("ps1");
    std::string output = admin_temp_path("out");
    std::string error = admin_temp_path("err");
    std::string program = admin_temp_path("program");
    std::string arguments = admin_temp_path("args");
    std::string directory = admin_temp_path("cwd");

    void remove() const {
        for (const auto* path : {&script, &output, &error, &program, &arguments, &directory}) sys::remove_file(*path);
    }
};

std::optional<std::string> find_admin_powershell(const std::string& root) {
    constexpr char sep = sys::path_separator;
    for (const std::string_view folder : {"System32", "SysWOW64"}) {
        std::string candidate = root + sep + std::string(folder) + sep + "WindowsPowerShell" + sep + "v1.0" + sep +
                                "powershell.exe";
        if (sys::has_metadata(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<command_error> write_file(const std::string& path, std::string_view first, std::string_view second = {}) {
    auto file = sys::output_file::create(path);
    std::optional<sys::os_error> error;
    if (!file) {
        error = file.error();
    } else if (!(error = file->write(first))) {
        error = file->write(second);
    }
    if (!error) return std::nullopt;
    return command_error{"Failed to write PowerShell script " + sys::utf8_lossy(path) + ": " + error->text()};
}

// What a PowerShell that failed said about it; nullopt when it exited with 0.
std::optional<std::string> powershell_failure(const sys::os_result<sys::captured_run>& ran,
                                              const std::string& script_path) {
    if (!ran) return "Failed to execute PowerShell script: " + ran.error().text();
    if (ran->exit_code == 0) return std::nullopt;
    const std::string err(sys::trim_white_space(sys::utf8_lossy(ran->standard_error)));
    const std::string out(sys::trim_white_space(sys::utf8_lossy(ran->standard_output)));
    const std::string head = "Failed to execute PowerShell script (exit=" + std::to_string(ran->exit_code) + ")";
    if (err.empty() && out.empty()) return head + ", script=" + sys::utf8_lossy(script_path);
    return head + ": " + err + (out.empty() ? "" : " | stdout=" + out);
}

// One look at the result files; nullopt while neither exists.
std::optional<std::variant<std::uint32_t, command_error>> look_for_result(const launcher_files& files) {
    if (sys::has_metadata(files.error)) {
        const auto message = read_text_file(files.error);
        const std::string text = message.error.empty() ? message.text : "Unknown elevated execution error";
        return command_error{"Failed to start elevated process: " + std::string(sys::trim_white_space(text))};
    }
    if (sys::has_metadata(files.output)) {
        const auto output = read_text_file(files.output);
        if (!output.error.empty()) {
            return command_error{"Failed to read " + sys::utf8_lossy(files.output) + ": " + output.error};
        }
        auto pid = parse_pid(sys::trim_white_space(output.text));
        if (auto* reason = std::get_if<std::string>(&pid)) {
            return command_error{"Failed to parse spawned process pid: " + *reason};
        }
        return std::get<std::uint32_t>(pid);
    }
    return std::nullopt;
}

#ifdef QMVACC_TEST_SEAMS
std::atomic<const pid_wait_clock*> test_clock{nullptr};
#endif

std::chrono::steady_clock::time_point wait_clock_now() {
#ifdef QMVACC_TEST_SEAMS
    if (const pid_wait_clock* clock = test_clock.load()) return clock->now();
#endif
    return std::chrono::steady_clock::now();
}

void wait_clock_pause(std::chrono::milliseconds pause) {
#ifdef QMVACC_TEST_SEAMS
    if (const pid_wait_clock* clock = test_clock.load()) return clock->pause(pause);
#endif
    std::this_thread::sleep_for(pause);
}

std::variant<std::uint32_t, command_error> wait_for_pid(const launcher_files& files) {
    const auto started = wait_clock_now();
    for (;;) {
        if (wait_clock_now() - started >= pid_wait_limit) {
            return command_error{"Timed out waiting for elevated process pid"};
        }
        if (auto result = look_for_result(files)) return std::move(*result);
        wait_clock_pause(poll_interval);
    }
}

}  // namespace

#ifdef QMVACC_TEST_SEAMS
void set_pid_wait_clock(const pid_wait_clock* clock) { test_clock.store(clock); }
#endif

json ProcessEntry::to_json() const { return json{{"pid", pid}, {"process_name", process_name}}; }

std::string admin_temp_path(std::string_view extension) {
    return sys::join_path(sys::temp_directory(), "admin-run-as-admin-" + std::to_string(sys::current_process_id()) +
                                                     "-" + time_stamp() + "." + std::string(extension));
}

std::variant<std::uint32_t, std::string> parse_pid(std::string_view text) {
    if (text.empty()) return "cannot parse integer from empty string";
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return "invalid digit found in string";
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return "invalid digit found in string";
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT32_MAX) return "number too large to fit in target type";
    }
    return static_cast<std::uint32_t>(value);
}

std::variant<std::uint32_t, command_error> run_elevated_powershell(const std::string& program,
                                                                   const std::vector<std::string>& args,
                                                                   const std::optional<std::string>& cwd) {
    const auto root = sys::environment_variable("SystemRoot");
    if (!root || !sys::is_valid_utf8(*root)) return command_error{"Cannot resolve SystemRoot"};
    const auto powershell = find_admin_powershell(*root);
    if (!powershell) return command_error{"Cannot find PowerShell path from system directories"};

    std::string program_path = sys::local_path(program);
    if (!sys::is_absolute_path(program_path)) {
        if (cwd) {
            program_path = sys::join_path(*cwd, program_path);
        } else {
            const auto here = sys::current_directory();
            if (!here) return command_error{"Failed to resolve current directory: " + here.error().text()};
            program_path = sys::join_path(*here, program_path);
        }
    }
    if (!sys::has_metadata(program_path)) return command_error{"Cannot access EXE file: " + sys::utf8_lossy(program_path)};

    const launcher_files files;
    std::optional<command_error> written = write_file(files.script, utf8_byte_order_mark, launcher_script_text());
    if (!written) written = write_file(files.program, sys::utf8_lossy(program_path));
    if (!written) written = write_file(files.arguments, sys::windows_command_line(args));
    if (!written && cwd) written = write_file(files.directory, *cwd);
    if (written) return *written;

    const std::vector<sys::environment_entry> environment = {
        {"QMV_ADMIN_PROGRAM_FILE", path_as_text(files.program)},
        {"QMV_ADMIN_ARGUMENTS_FILE", path_as_text(files.arguments)},
        {"QMV_ADMIN_DIRECTORY_FILE", cwd ? path_as_text(files.directory) : std::string()},
        {"QMV_ADMIN_OUTPUT_PATH", path_as_text(files.output)},
        {"QMV_ADMIN_ERROR_PATH", path_as_text(files.error)},
    };
    const std::vector<std::string> powershell_args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                      "Bypass",     "-File",           path_as_text(files.script)};
    const auto ran = sys::run_captured(*powershell, powershell_args, environment);
    const auto failure = powershell_failure(ran, files.script);

    auto result = wait_for_pid(files);
    files.remove();
    // An id is worth more than PowerShell's complaint; a failure PowerShell
    // recorded explains an error or silence better than the result files.
    if (std::holds_alternative<command_error>(result) && failure) return command_error{*failure};
    return result;
}

std::variant<ProcessEntry, command_error> run_admin_in_dir(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const std::optional<std::string>& cwd) {
    const auto name = final_component(program);
    auto pid = run_elevated_powershell(program, args, cwd);
    if (auto* error = std::get_if<command_error>(&pid)) return std::move(*error);
    return ProcessEntry{std::get<std::uint32_t>(pid), std::string(name ? *name : program)};
}

asio::awaitable<command_outcome> run_admin_command(command_runtime& runtime, command_args args) {
    auto program = args.get<std::string>("program");
    auto arguments = args.get<std::vector<std::string>>("args");
    auto cwd = args.get_optional_text("cwd");
    // Named, not a temporary: GCC 12 mishandles temporaries that live across
    // a suspension.
    auto work = [program = std::move(program), arguments = std::move(arguments), cwd = std::move(cwd)] {
        auto entry = run_admin_in_dir(program, arguments, cwd);
        if (auto* error = std::get_if<command_error>(&entry)) return command_outcome(std::move(*error));
        return command_outcome(std::get<ProcessEntry>(entry).to_json());
    };
    co_return co_await runtime.run_blocking(std::move(work));
}

}  // namespace qmvacc
