#include "testing/fake_webview2/page_load.h"

#include <string>
#include <string_view>

#include "testing/fake_webview2/event_args.h"
#include "testing/fake_webview2/fake_files.h"
#include "testing/fake_webview2/fake_webview2_protocol.h"
#include "testing/fake_webview2/page_events.h"
#include "testing/fake_webview2/web_resource.h"

namespace qmvacc::webview2::fake {
namespace {

// A body larger than any the host serves ends the read.
constexpr std::size_t body_limit = 256u << 20;

// The rest of `stream` from where the host left it, as the runtime reads it.
std::string read_rest(IStream* stream) {
    std::string bytes;
    char chunk[65536];
    ULONG got = 0;
    while (bytes.size() < body_limit && SUCCEEDED(stream->Read(chunk, sizeof(chunk), &got)) && got > 0) {
        bytes.append(chunk, got);
    }
    return bytes;
}

// "Name: value" lines joined by CRLF, logged joined by |.
std::string header_lines(std::wstring_view headers) {
    std::string joined;
    while (!headers.empty()) {
        const std::size_t end = headers.find(L"\r\n");
        const std::wstring_view line = headers.substr(0, end);
        if (!line.empty()) {
            if (!joined.empty()) joined += '|';
            joined += log_text(line);
        }
        headers = end == std::wstring_view::npos ? std::wstring_view() : headers.substr(end + 2);
    }
    return joined;
}

// NavigationCompleted, which ends every navigation that started, whether
// its document loaded or not (a cancelled one too, as not successful).
void navigation_completed(webview& view, const std::wstring& uri, BOOL success, COREWEBVIEW2_WEB_ERROR_STATUS status) {
    if (view.closed()) return;
    log_line("navigation-completed " + log_text(uri) + " success=" + (success ? "1" : "0"));
    const auto completed = make_object<navigation_completed_args>(success, status);
    view.events().raise<ICoreWebView2NavigationCompletedEventHandler>(
        "NavigationCompleted", [&](auto* handler) { handler->Invoke(&view, completed.Get()); });
}

// Asks the handlers whether the navigation may start; false when one
// cancelled it (logged, and completed as such) or closed the web view.
bool navigation_starts(webview& view, const std::wstring& uri, BOOL user_initiated) {
    log_line("navigation-starting " + log_text(uri));
    const auto starting = make_object<navigation_starting_args>(uri, user_initiated);
    view.events().raise<ICoreWebView2NavigationStartingEventHandler>(
        "NavigationStarting", [&](auto* handler) { handler->Invoke(&view, starting.Get()); });
    if (view.closed()) return false;
    if (starting->cancelled()) {
        log_line("navigation-cancelled " + log_text(uri));
        navigation_completed(view, uri, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
        return false;
    }
    return true;
}

// A web view whose page or browser process exits at every load: it does as
// the document arrives (it is the web view's source by then, and what a
// reload loads), which then never shows. The page's navigation ends,
// unsuccessfully; the browser's end takes every event with it. True when
// the process exited.
bool process_exits_at_load(webview& view, const std::wstring& uri) {
    switch (view.fault()) {
        case page_fault::page_exits:
            fail_process(view, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
            navigation_completed(view, uri, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
            return true;
        case page_fault::browser_exits:
            fail_process(view, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
            return true;
        default:
            return false;
    }
}

}  // namespace

void load_page(webview& view, const std::wstring& uri, BOOL user_initiated, int scripts) {
    if (!navigation_starts(view, uri, user_initiated)) return;
    const std::optional<int> status = fetch(view, uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
    if (view.closed()) return;
    view.commit(uri);
    if (process_exits_at_load(view, uri)) return;
    if (status == 200) log_line("document " + log_text(uri) + " scripts=" + std::to_string(scripts));
    navigation_completed(view, uri, status == 200, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
}

void start_stopped_navigation(webview& view, const std::wstring& uri) {
    if (!navigation_starts(view, uri, TRUE)) return;
    log_line("navigation-stopped " + log_text(uri));
    navigation_completed(view, uri, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
}

std::optional<int> fetch(webview& view, const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    if (!view.filters().match(uri, context)) {
        log_line("not-filtered " + log_text(uri));
        return std::nullopt;
    }
    const auto requested = make_object<web_resource_requested_args>(uri, context);
    view.events().raise<ICoreWebView2WebResourceRequestedEventHandler>(
        "WebResourceRequested", [&](auto* handler) { handler->Invoke(&view, requested.Get()); });
    const ComPtr<web_resource_response> response = requested->response();
    if (!response) {
        log_line("unanswered " + log_text(uri));
        return std::nullopt;
    }
    std::string body = "-";
    if (response->content()) {
        static int bodies_in_process = 0;
        body = response_body_file(++bodies_in_process);
        write_file_beside_dll(body, read_rest(response->content().Get()));
    }
    log_line("response " + log_text(uri) + " " + std::to_string(response->status()) + " " +
             log_text(response->reason()) + " body=" + body + " headers=" + header_lines(response->headers()));
    return response->status();
}

}  // namespace qmvacc::webview2::fake
