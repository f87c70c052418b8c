#include "testing/fake_webview2/modes.h"

#include <optional>
#include <string>
#include <string_view>

#include "system/text_encoding.h"
#include "testing/fake_webview2/command_reader.h"
#include "testing/fake_webview2/fake_files.h"
#include "testing/fake_webview2/fake_webview2_protocol.h"

namespace qmvacc::webview2::fake {
namespace {

// What a quick restart has been seen to meet while the previous instance's
// browser processes still close: ERROR_INVALID_STATE or ERROR_BUSY.
std::optional<HRESULT> busy_code(std::string_view word) {
    if (word == "invalid-state") return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (word == "busy") return HRESULT_FROM_WIN32(ERROR_BUSY);
    return std::nullopt;
}

// busy <step> <n> <code>: this environment fails at `step`; the mode keeps
// n - 1 more. Nothing when the line is not of that form.
std::optional<environment_faults> busy_faults(std::string_view rest) {
    const auto [step, after_step] = split_word(rest);
    const auto [count_text, code_word] = split_word(after_step);
    const std::optional<std::int32_t> count = number_in(count_text, 1, 20);
    const std::optional<HRESULT> code = busy_code(code_word);
    if (!count || !code) return std::nullopt;
    environment_faults faults;
    if (step == "call") {
        faults.call = *code;
    } else if (step == "environment") {
        faults.completion = *code;
    } else if (step == "controller") {
        faults.controller = *code;
    } else {
        return std::nullopt;
    }
    write_file_beside_dll(mode_file, *count == 1 ? std::string() :
                                         "busy " + std::string(step) + " " + std::to_string(*count - 1) + " " +
                                             std::string(code_word));
    return faults;
}

}  // namespace

environment_faults faults_of_next_environment() {
    const std::optional<std::string> text = read_file_beside_dll(mode_file);
    const std::string_view line = text ? sys::trim_ascii_white_space(*text) : std::string_view();
    const auto [word, rest] = split_word(line);
    environment_faults faults;
    if (line.empty()) return faults;
    if (line == "no-runtime") {
        // What the real loader answers when no runtime is installed.
        faults.call = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    } else if (line == "environment-fails") {
        faults.completion = E_FAIL;
    } else if (line == "controller-fails") {
        faults.controller = E_FAIL;
    } else if (line == "controller-fails-once") {
        // As after a runtime update that removed the environment's version:
        // a later environment has the new one.
        write_file_beside_dll(mode_file, "");
        faults.controller = E_FAIL;
    } else if (line == "controller-waits") {
        // As a runtime slow to start has the host wait.
        faults.controller_waits = true;
    } else if (line == "page-exits") {
        faults.page = page_fault::page_exits;
    } else if (line == "browser-exits") {
        faults.page = page_fault::browser_exits;
    } else if (line == "late-script-completion") {
        write_file_beside_dll(mode_file, "");
        faults.page = page_fault::late_script_completion;
    } else if (const std::optional<environment_faults> busy = word == "busy" ? busy_faults(rest) : std::nullopt) {
        faults = *busy;
    } else {
        log_line("bad-mode " + std::string(line));
    }
    return faults;
}

}  // namespace qmvacc::webview2::fake
