#include "testing/fake_webview2/commands.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "system/windows/wide_text.h"
#include "testing/fake_webview2/command_reader.h"
#include "testing/fake_webview2/fake_files.h"
#include "testing/fake_webview2/fake_webview2_protocol.h"
#include "testing/fake_webview2/page_events.h"
#include "testing/fake_webview2/page_load.h"
#include "testing/fake_webview2/pending_controller.h"
#include "testing/fake_webview2/task_window.h"

namespace qmvacc::webview2::fake {
namespace {

constexpr UINT poll_interval_ms = 20;

// `text` cut at its first space: the word before, the rest after.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return {text, {}};
    return {text.substr(0, space), text.substr(space + 1)};
}

// The whole of `text` as a number from `low` to `high`.
std::optional<std::int32_t> number_in(std::string_view text, std::int32_t low, std::int32_t high) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// A failure code written as the runtime's are, "0x" and hexadecimal digits.
std::optional<HRESULT> failure_in(std::string_view text) {
    if (!text.starts_with("0x") || text.size() > 10) return std::nullopt;
    const std::string_view digits = text.substr(2);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    const auto code = static_cast<HRESULT>(value);
    if (!FAILED(code)) return std::nullopt;
    return code;
}

// complete-controller [<failure>]: the controller held longest is completed,
// with a controller or with that failure.
void complete_controller(std::string_view line, std::string_view rest) {
    const std::optional<HRESULT> result = rest.empty() ? std::optional<HRESULT>(S_OK) : failure_in(rest);
    if (!result) {
        log_line("bad-command " + std::string(line));
        return;
    }
    const std::shared_ptr<pending_controller> held = pending_controller::release_held();
    if (!held) {
        log_line("no-waiting-controller");
        return;
    }
    log_line(std::string(line));
    held->complete(*result);
}

// What the command does to a web view; empty when the line is not a command.
std::function<void(webview&)> parse(std::string_view word, std::string_view rest) {
    if (word == "message") {
        const auto [source, json] = split_word(rest);
        if (source.empty() || json.empty()) return {};
        return [source, json](webview& view) { receive_message(view, sys::to_wide(source), json); };
    }
    if (word == "reload" && rest.empty()) {
        return [](webview& view) { load_page(view, view.source(), FALSE, view.scripts_ready()); };
    }
    if (word == "process-failed") {
        const auto [kind_text, times_text] = split_word(rest);
        const auto kind = number_in(kind_text, INT32_MIN, INT32_MAX);
        const auto times = times_text.empty() ? std::optional<std::int32_t>(1) : number_in(times_text, 1, 10);
        if (!kind || !times) return {};
        return [kind = *kind, times = *times](webview& view) {
            // The handler may close the web view: no report reaches a closed one.
            for (std::int32_t i = 0; i < times && !view.closed(); ++i) {
                fail_process(view, static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind));
            }
        };
    }
    if (rest.empty()) return {};
    const std::wstring uri = sys::to_wide(rest);
    if (word == "navigate") return [uri](webview& view) { load_page(view, uri, TRUE, view.scripts_ready()); };
    if (word == "navigate-stopped") return [uri](webview& view) { start_stopped_navigation(view, uri); };
    if (word == "fetch") {
        return [uri](webview& view) { fetch(view, uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH); };
    }
    if (word == "new-window") return [uri](webview& view) { request_new_window(view, uri); };
    return {};
}

}  // namespace

void start_commands() {
    static command_reader reader(file_beside_dll(commands_file));
    task_window::of_this_thread().poll_every(poll_interval_ms, [] {
        for (const std::string& line : reader.new_lines()) run_command(line);
    });
}

void run_command(std::string_view line) {
    const auto [word, rest] = split_word(line);
    if (word == "mark") {
        log_line(line);
        return;
    }
    if (word == "complete-controller") {
        complete_controller(line, rest);
        return;
    }
    const std::function<void(webview&)> action = parse(word, rest);
    if (!action) {
        log_line("bad-command " + std::string(line));
        return;
    }
    // Held through the command: a handler may close the web view.
    const ComPtr<webview> view = ComPtr<webview>(webview::current());
    if (!view) {
        log_line("no-webview " + std::string(line));
        return;
    }
    action(*view.Get());
}

}  // namespace qmvacc::webview2::fake
