#include "testing/fake_webview2/page_events.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "system/windows/wide_text.h"
#include "testing/fake_webview2/event_args.h"
#include "testing/fake_webview2/fake_files.h"

namespace qmvacc::webview2::fake {
namespace {

// The text of a JSON string; nothing for any other JSON.
std::optional<std::wstring> json_string_text(std::string_view json) {
    const nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
    if (!value.is_string()) return std::nullopt;
    return sys::to_wide(value.get<std::string>());
}

}  // namespace

void receive_message(webview& view, std::wstring_view source, std::string_view json) {
    // A document loaded with web messages off has a postMessage that throws.
    if (!view.document_takes_messages()) {
        log_line("message-not-sent " + log_text(source));
        return;
    }
    const auto received = make_object<web_message_received_args>(std::wstring(source), sys::to_wide(json),
                                                                 json_string_text(json));
    view.events().raise<ICoreWebView2WebMessageReceivedEventHandler>(
        "WebMessageReceived", [&](auto* handler) { handler->Invoke(&view, received.Get()); });
}

void request_new_window(webview& view, std::wstring_view uri) {
    const auto requested = make_object<new_window_requested_args>(std::wstring(uri));
    view.events().raise<ICoreWebView2NewWindowRequestedEventHandler>(
        "NewWindowRequested", [&](auto* handler) { handler->Invoke(&view, requested.Get()); });
    log_line("new-window " + log_text(uri) + " handled=" + (requested->handled() ? "1" : "0") +
             " new-window-set=" + (requested->new_window_set() ? "1" : "0"));
}

void fail_process(webview& view, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    log_line("process-failed " + std::to_string(kind));
    const auto failed = make_object<process_failed_args>(kind);
    view.events().raise<ICoreWebView2ProcessFailedEventHandler>(
        "ProcessFailed", [&](auto* handler) { handler->Invoke(&view, failed.Get()); });
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) view.browser_process_failed();
}

}  // namespace qmvacc::webview2::fake
