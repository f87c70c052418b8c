/*
 * Runs the icon script on one executable and turns the result file it leaves into a JSON string.
 * extract_icon does the blocking work and get_exe_icon hands it to run_inspection_command. The
 * order of the checks matters: whether PowerShell started, whether a result exists, whether it
 * reads as UTF-8, and only then the exit code.
 */
#include "commands/powershell/exe_icon.h"

#include "commands/powershell/embedded_scripts.h"
#include "commands/powershell/powershell_runner.h"
#include "system/files.h"
#include "system/text_encoding.h"

namespace qmvacc {
namespace {

const command_error extract_failed{"extract icon failed"};

}  // namespace

command_outcome extract_icon(const std::string& path) {
    const inspection_spec spec{
        .prefix = "qmv_get_exe_icon_",
        .result_suffix = ".txt",
        .script = icon_script_text(),
        .log_file = true,
    };
    auto ran = run_inspection(spec, path);
    if (auto* error = std::get_if<command_error>(&ran)) return std::move(*error);
    const auto& run = std::get<inspection_run>(ran);
    if (!run.exit_code) return command_error{"spawn powershell failed: " + run.exit_code.error().text()};
    if (!sys::has_metadata(run.result_path)) {
        sys::remove_file(run.result_path);
        return extract_failed;
    }

    // An unreadable result stays behind, as evidence of what went wrong.
    const auto content = read_text_file(run.result_path);
    if (!content.error.empty()) return command_error{"read icon result failed: " + content.error};
    sys::remove_file(run.result_path);
    const std::string_view icon = sys::trim_white_space(content.text);
    // Judged after the result file is deleted, so a run that wrote a result but exited with 1
    // still leaves nothing behind.
    if (*run.exit_code != 0 || icon.empty()) return extract_failed;
    return json(std::string(icon));
}

asio::awaitable<command_outcome> get_exe_icon(command_runtime& runtime, command_args args) {
    return run_inspection_command(runtime, std::move(args), extract_icon);
}

}  // namespace qmvacc
