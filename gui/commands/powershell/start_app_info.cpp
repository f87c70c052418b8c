/*
 * Answers an executable's name and app id, preferring what the description script reports over
 * values derived from the path. describe_executable builds the fallback first and lets the
 * script's result replace it member by member, so once the run's files are written, every later
 * failure still gives a usable answer.
 */
#include "commands/powershell/start_app_info.h"

#include "commands/powershell/embedded_scripts.h"
#include "commands/powershell/path_text.h"
#include "commands/powershell/powershell_runner.h"
#include "system/files.h"
#include "system/text_encoding.h"

namespace qmvacc {
namespace {

struct app_info {
    std::string name;
    std::string app_id;

    json to_json() const { return json{{"name", name}, {"appId", app_id}}; }
};

app_info fallback_for(const std::string& path) {
    const auto canonical = sys::canonical_path(path);
    // The name comes from the path as given, the id from the canonical one where it can be had:
    // "\\?\C:\Tools\app.exe" becomes "C:\Tools\app.exe".
    return {file_stem(path), strip_verbatim_prefix(sys::utf8_lossy(canonical ? *canonical : path))};
}

// The result file's text, or empty when it cannot be read as UTF-8.
std::string read_result(const std::string& result_path) {
    const auto content = read_text_file(result_path);
    // Removed even when it could not be read, unlike the icon command's result; the text is then
    // empty and the caller falls back.
    sys::remove_file(result_path);
    return std::string(sys::trim_white_space(content.text));
}

// The member's trimmed string, when the script gave a non-empty one.
void take_member(const json& parsed, const char* key, std::string& member) {
    if (!parsed.is_object()) return;
    const auto found = parsed.find(key);
    if (found == parsed.end() || !found->is_string()) return;
    const std::string_view value = sys::trim_white_space(found->get_ref<const std::string&>());
    if (!value.empty()) member = value;
}

}  // namespace

command_outcome describe_executable(const std::string& path) {
    app_info info = fallback_for(path);
    const inspection_spec spec{
        .prefix = "qmv_start_app_",
        .result_suffix = ".json",
        .script = description_script_text(),
        .remove_files_after_failed_start = true,
    };
    auto ran = run_inspection(spec, path);
    if (auto* error = std::get_if<command_error>(&ran)) return std::move(*error);
    const auto& run = std::get<inspection_run>(ran);
    // Only a failed start counts here. The exit code's value is not looked at, so a result from a
    // run that ended with 1 is still used.
    if (!run.exit_code || !sys::has_metadata(run.result_path)) return info.to_json();

    const std::string text = read_result(run.result_path);
    if (text.empty()) return info.to_json();
    // With exceptions turned off, malformed JSON comes back as a discarded value instead of
    // throwing.
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return info.to_json();
    // Each member stands alone: {"name": " Foo ", "appId": ""} sets the name to "Foo" and keeps
    // the fallback id.
    take_member(parsed, "name", info.name);
    take_member(parsed, "appId", info.app_id);
    return info.to_json();
}

asio::awaitable<command_outcome> get_start_app_info(command_runtime& runtime, command_args args) {
    return run_inspection_command(runtime, std::move(args), describe_executable);
}

}  // namespace qmvacc
