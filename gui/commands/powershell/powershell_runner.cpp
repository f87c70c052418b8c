/*
 * Runs a fixed script in Windows PowerShell on one path and reports how that ended. run_inspection
 * writes the script and the path to temporary files, names them to PowerShell through its
 * arguments and environment, and waits for it to finish. It then cleans up its own files but
 * leaves the result file, which the caller must read and remove. run_inspection_command carries a
 * command's body to where such blocking work is allowed.
 */
#include "commands/powershell/powershell_runner.h"

#include <vector>

#include "system/child_process.h"
#include "system/files.h"
#include "system/process.h"
#include "system/text_encoding.h"

namespace qmvacc {
namespace {

// Holds views only, so the bytes and the prefix must outlive the write_new_file call that uses
// them.
struct file_step {
    std::string_view bytes;
    std::string_view failure;  // "write bom failed: "
};

// Writes the steps' bytes one after another into a new (or truncated) file;
// an error text is the failed step's prefix and the system's text.
std::optional<command_error> write_new_file(const std::string& path, std::string_view create_failure,
                                            std::initializer_list<file_step> steps) {
    auto file = sys::output_file::create(path);
    if (!file) return command_error{std::string(create_failure) + file.error().text()};
    for (const auto& step : steps) {
        if (const auto error = file->write(step.bytes)) return command_error{std::string(step.failure) + error->text()};
    }
    return std::nullopt;
}

}  // namespace

std::string path_as_text(const std::string& path) { return sys::is_valid_utf8(path) ? path : std::string(); }

text_file_read read_text_file(const std::string& path) {
    auto content = sys::read_file(path);
    if (!content) return {{}, content.error().text()};
    // The whole content is checked at once: a single bad byte gives an error and no partial text.
    if (!sys::is_valid_utf8(*content)) return {{}, "stream did not contain valid UTF-8"};
    return {std::move(*content), {}};
}

std::string unix_millis_text(std::chrono::system_clock::time_point when) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    // The cast cuts towards zero, so 1999 microseconds give 1. Negative counts become 0, which
    // keeps a minus sign out of the file names.
    return std::to_string(since_epoch.count() > 0 ? since_epoch.count() : 0);
}

std::string time_stamp() { return unix_millis_text(std::chrono::system_clock::now()); }

std::string find_powershell_path() {
    constexpr std::string_view tail[] = {"WindowsPowerShell", "v1.0", "powershell.exe"};
    std::vector<std::string> candidates;
    const auto root = sys::environment_variable("SystemRoot");
    if (root && sys::is_valid_utf8(*root)) {
        for (const std::string_view folder : {"System32", "SysWOW64"}) {
            std::string candidate = sys::join_path(*root, folder);
            for (const auto part : tail) candidate = sys::join_path(candidate, part);
            candidates.push_back(std::move(candidate));
        }
    }
    candidates.emplace_back("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    for (const auto& candidate : candidates) {
        // A relative SystemRoot would make the search depend on the current directory, so such
        // candidates are passed over even if they exist.
        if (sys::is_absolute_path(candidate) && sys::has_metadata(candidate)) return candidate;
    }
    return "powershell.exe";
}

std::variant<inspection_run, command_error> run_inspection(const inspection_spec& spec, const std::string& path) {
    // Taken once, so that all files of a run share one stamp and can be matched by name.
    const std::string stamp = time_stamp();
    const std::string dir = sys::temp_directory();
    const auto file_named = [&](std::string_view suffix) {
        return sys::join_path(dir, std::string(spec.prefix) + stamp + std::string(suffix));
    };
    const std::string script_path = file_named(".ps1");
    const std::string path_file = file_named(".path");
    const std::string log_path = file_named(".log");
    inspection_run run{file_named(spec.result_suffix)};

    if (auto error = write_new_file(script_path, "create script failed: ",
                                    {{utf8_byte_order_mark, "write bom failed: "}, {spec.script, "write script failed: "}})) {
        return *error;
    }
    // The path goes in byte for byte, without a byte-order mark; the environment carries only the
    // name of this file.
    if (auto error = write_new_file(path_file, "create path file failed: ", {{path, "write path file failed: "}})) {
        return *error;
    }
    // The script never writes the log; a file that cannot be made does no harm.
    if (spec.log_file) (void)sys::output_file::create(log_path);

    std::vector<sys::environment_entry> environment = {
        {"QMV_EXE_PATH_FILE", path_as_text(path_file)},
        {"QMV_RESULT_PATH", path_as_text(run.result_path)},
    };
    if (spec.log_file) environment.push_back({"QMV_LOG_PATH", path_as_text(log_path)});
    // -NoProfile keeps the user's profile scripts from running first. -File comes last, because
    // PowerShell hands whatever follows the script's name to the script.
    const std::vector<std::string> args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", path_as_text(script_path)};
    // The captured output says nothing the result file does not.
    const auto ran = sys::run_captured(find_powershell_path(), args, environment);
    if (ran) {
        run.exit_code = ran->exit_code;
    } else {
        run.exit_code = ran.error();
    }
    // Once PowerShell has run, the files go whatever its exit code. After a failed start they go
    // only if the spec asks for it, otherwise they remain for inspection.
    if (ran || spec.remove_files_after_failed_start) {
        sys::remove_file(script_path);
        sys::remove_file(path_file);
        if (spec.log_file) sys::remove_file(log_path);
    }
    return run;
}

asio::awaitable<command_outcome> run_inspection_command(command_runtime& runtime, command_args args,
                                                        command_outcome (*body)(const std::string& path)) {
    auto path = args.get<std::string>("path");
    // Named, not a temporary: GCC 12 mishandles temporaries that live across
    // a suspension.
    auto work = [body, path = std::move(path)] { return body(path); };
    co_return co_await runtime.run_blocking(std::move(work));
}

}  // namespace qmvacc
