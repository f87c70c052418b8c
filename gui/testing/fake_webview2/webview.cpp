#include "testing/fake_webview2/webview.h"

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "system/windows/wide_text.h"
#include "testing/fake_webview2/fake_files.h"
#include "testing/fake_webview2/fake_webview2_protocol.h"
#include "testing/fake_webview2/page_load.h"
#include "testing/fake_webview2/task_window.h"

namespace qmvacc::webview2::fake {
namespace {

// Open web views, oldest first.
std::vector<webview*>& open_webviews() {
    static std::vector<webview*> open;
    return open;
}

// Scheme ":" rest, the scheme a letter and then letters, digits, "+", "-" or ".".
bool is_absolute_uri(std::wstring_view uri) {
    const std::size_t colon = uri.find(L':');
    if (colon == std::wstring_view::npos || colon == 0 || colon + 1 == uri.size()) return false;
    const auto ascii = [](wchar_t c, bool letter) { return c < 128 && (letter ? std::iswalpha(c) : std::iswalnum(c)); };
    return ascii(uri[0], true) &&
           std::all_of(uri.begin() + 1, uri.begin() + static_cast<std::ptrdiff_t>(colon),
                       [&](wchar_t c) { return ascii(c, false) || c == L'+' || c == L'-' || c == L'.'; });
}

}  // namespace

webview::webview(page_fault fault) : fault_(fault) { open_webviews().push_back(this); }

webview::~webview() { std::erase(open_webviews(), this); }

webview* webview::current() { return open_webviews().empty() ? nullptr : open_webviews().back(); }

void webview::close() {
    if (closed_) return;
    closed_ = true;
    std::erase(open_webviews(), this);
    filters_.clear();
    events_.close();
}

// The runtime names no code for a completion whose browser process is gone;
// the stand-in gives E_ABORT, as soon as the failure's handlers returned:
// before anything the host posted from them.
void webview::browser_process_failed() {
    if (!held_script_completion_) return;
    const ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> handler =
        std::move(held_script_completion_);
    log_line("script-completion-after-failure");
    handler->Invoke(E_ABORT, nullptr);
}

void webview::commit(std::wstring uri) {
    source_ = std::move(uri);
    document_takes_messages_ = settings_->web_messages_enabled();
}

void webview::post_load(std::wstring uri) {
    task_window::of_this_thread().post([self = ComPtr<webview>(this), uri = std::move(uri), scripts = scripts_ready_] {
        if (!self->closed()) load_page(*self.Get(), uri, FALSE, scripts);
    });
}

HRESULT webview::get_Settings(ICoreWebView2Settings** settings) {
    return answer("ICoreWebView2::get_Settings", [&](const call& c) { return c.hand_out(settings_, settings); });
}

HRESULT webview::get_Source(LPWSTR* uri) {
    return answer("ICoreWebView2::get_Source", [&](const call& c) { return c.hand_out(source_, uri); });
}

HRESULT webview::Navigate(LPCWSTR uri) {
    return answer("ICoreWebView2::Navigate", [&](const call& c) {
        if (uri == nullptr || !is_absolute_uri(uri)) return c.refuse("not an absolute URI", E_INVALIDARG);
        log_line("navigate " + log_text(uri));
        post_load(uri);
        return S_OK;
    });
}

HRESULT webview::NavigateToString(LPCWSTR) { return unsupported("ICoreWebView2::NavigateToString"); }

HRESULT webview::Reload() {
    return answer("ICoreWebView2::Reload", [&](const call&) {
        log_line("reload");
        post_load(source_);
        return S_OK;
    });
}

HRESULT webview::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
    return answer("ICoreWebView2::AddScriptToExecuteOnDocumentCreated", [&](const call& c) {
        if (script == nullptr) return c.refuse("a null script", E_INVALIDARG);
        // Numbered across the process, so that two web views' scripts keep apart.
        static int scripts_in_process = 0;
        const int n = ++scripts_in_process;
        write_file_beside_dll(script_file(n), sys::from_wide(script, sys::unpaired_surrogates::replace));
        log_line("script-added " + std::to_string(n));
        if (fault_ == page_fault::late_script_completion && handler != nullptr) {
            held_script_completion_ = handler;
            return S_OK;
        }
        // Ready once added, which the completion tells: a navigation asked
        // for before it may go without the script.
        task_window::of_this_thread().post(
            [self = ComPtr<webview>(this),
             handler = ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(handler), n] {
                ++self->scripts_ready_;
                if (handler) handler->Invoke(S_OK, std::to_wstring(n).c_str());
            });
        return S_OK;
    });
}

HRESULT webview::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) {
    return unsupported("ICoreWebView2::RemoveScriptToExecuteOnDocumentCreated");
}

HRESULT webview::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
    return answer("ICoreWebView2::ExecuteScript", [&](const call& c) {
        if (script == nullptr) return c.refuse("a null script", E_INVALIDARG);
        log_line("execute-script " + log_text(script));
        // Every script's value is undefined here, which the runtime hands over as "null".
        task_window::of_this_thread().post([handler = ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>(handler)] {
            if (handler) handler->Invoke(S_OK, L"null");
        });
        return S_OK;
    });
}

HRESULT webview::PostWebMessageAsJson(LPCWSTR json) {
    return answer("ICoreWebView2::PostWebMessageAsJson", [&](const call& c) {
        if (json == nullptr) return c.refuse("a null message", E_INVALIDARG);
        if (!document_takes_messages_) return c.refuse("web messages are off for this document", E_ACCESSDENIED);
        log_line("posted " + log_text(json));
        return S_OK;
    });
}

HRESULT webview::PostWebMessageAsString(LPCWSTR) { return unsupported("ICoreWebView2::PostWebMessageAsString"); }

// A null pattern is an empty one, which matches no request.
HRESULT webview::AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    return answer("ICoreWebView2::AddWebResourceRequestedFilter", [&](const call&) {
        log_line("filter " + log_text_or_null(uri) + " " + std::to_string(context));
        filters_.add(uri != nullptr ? uri : L"", context);
        return S_OK;
    });
}

HRESULT webview::RemoveWebResourceRequestedFilter(LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
    return unsupported("ICoreWebView2::RemoveWebResourceRequestedFilter");
}

// Events: registered and released; those the page or the browser raises are
// in page_load.cpp and page_events.cpp.
HRESULT webview::add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                        EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_NavigationStarting",
                  [&](const call& c) { return events_.add(c, "NavigationStarting", handler, token); });
}
HRESULT webview::remove_NavigationStarting(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_NavigationStarting",
                  [&](const call&) { return events_.remove("NavigationStarting", token); });
}
HRESULT webview::add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler, EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_ContentLoading",
                  [&](const call& c) { return events_.add(c, "ContentLoading", handler, token); });
}
HRESULT webview::remove_ContentLoading(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_ContentLoading",
                  [&](const call&) { return events_.remove("ContentLoading", token); });
}
HRESULT webview::add_SourceChanged(ICoreWebView2SourceChangedEventHandler* handler, EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_SourceChanged",
                  [&](const call& c) { return events_.add(c, "SourceChanged", handler, token); });
}
HRESULT webview::remove_SourceChanged(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_SourceChanged",
                  [&](const call&) { return events_.remove("SourceChanged", token); });
}
HRESULT webview::add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler* handler, EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_HistoryChanged",
                  [&](const call& c) { return events_.add(c, "HistoryChanged", handler, token); });
}
HRESULT webview::remove_HistoryChanged(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_HistoryChanged",
                  [&](const call&) { return events_.remove("HistoryChanged", token); });
}
HRESULT webview::add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                         EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_NavigationCompleted",
                  [&](const call& c) { return events_.add(c, "NavigationCompleted", handler, token); });
}
HRESULT webview::remove_NavigationCompleted(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_NavigationCompleted",
                  [&](const call&) { return events_.remove("NavigationCompleted", token); });
}
HRESULT webview::add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                             EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_FrameNavigationStarting",
                  [&](const call& c) { return events_.add(c, "FrameNavigationStarting", handler, token); });
}
HRESULT webview::remove_FrameNavigationStarting(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_FrameNavigationStarting",
                  [&](const call&) { return events_.remove("FrameNavigationStarting", token); });
}
HRESULT webview::add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                              EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_FrameNavigationCompleted",
                  [&](const call& c) { return events_.add(c, "FrameNavigationCompleted", handler, token); });
}
HRESULT webview::remove_FrameNavigationCompleted(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_FrameNavigationCompleted",
                  [&](const call&) { return events_.remove("FrameNavigationCompleted", token); });
}
HRESULT webview::add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler* handler,
                                         EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_ScriptDialogOpening",
                  [&](const call& c) { return events_.add(c, "ScriptDialogOpening", handler, token); });
}
HRESULT webview::remove_ScriptDialogOpening(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_ScriptDialogOpening",
                  [&](const call&) { return events_.remove("ScriptDialogOpening", token); });
}
HRESULT webview::add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                         EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_PermissionRequested",
                  [&](const call& c) { return events_.add(c, "PermissionRequested", handler, token); });
}
HRESULT webview::remove_PermissionRequested(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_PermissionRequested",
                  [&](const call&) { return events_.remove("PermissionRequested", token); });
}
HRESULT webview::add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler, EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_ProcessFailed",
                  [&](const call& c) { return events_.add(c, "ProcessFailed", handler, token); });
}
HRESULT webview::remove_ProcessFailed(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_ProcessFailed",
                  [&](const call&) { return events_.remove("ProcessFailed", token); });
}
HRESULT webview::add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                        EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_WebMessageReceived",
                  [&](const call& c) { return events_.add(c, "WebMessageReceived", handler, token); });
}
HRESULT webview::remove_WebMessageReceived(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_WebMessageReceived",
                  [&](const call&) { return events_.remove("WebMessageReceived", token); });
}
HRESULT webview::add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                        EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_NewWindowRequested",
                  [&](const call& c) { return events_.add(c, "NewWindowRequested", handler, token); });
}
HRESULT webview::remove_NewWindowRequested(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_NewWindowRequested",
                  [&](const call&) { return events_.remove("NewWindowRequested", token); });
}
HRESULT webview::add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler* handler,
                                          EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_DocumentTitleChanged",
                  [&](const call& c) { return events_.add(c, "DocumentTitleChanged", handler, token); });
}
HRESULT webview::remove_DocumentTitleChanged(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_DocumentTitleChanged",
                  [&](const call&) { return events_.remove("DocumentTitleChanged", token); });
}
HRESULT webview::add_ContainsFullScreenElementChanged(
    ICoreWebView2ContainsFullScreenElementChangedEventHandler* handler, EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_ContainsFullScreenElementChanged",
                  [&](const call& c) { return events_.add(c, "ContainsFullScreenElementChanged", handler, token); });
}
HRESULT webview::remove_ContainsFullScreenElementChanged(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_ContainsFullScreenElementChanged",
                  [&](const call&) { return events_.remove("ContainsFullScreenElementChanged", token); });
}
HRESULT webview::add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                          EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_WebResourceRequested",
                  [&](const call& c) { return events_.add(c, "WebResourceRequested", handler, token); });
}
HRESULT webview::remove_WebResourceRequested(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_WebResourceRequested",
                  [&](const call&) { return events_.remove("WebResourceRequested", token); });
}
HRESULT webview::add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler* handler,
                                          EventRegistrationToken* token) {
    return answer("ICoreWebView2::add_WindowCloseRequested",
                  [&](const call& c) { return events_.add(c, "WindowCloseRequested", handler, token); });
}
HRESULT webview::remove_WindowCloseRequested(EventRegistrationToken token) {
    return answer("ICoreWebView2::remove_WindowCloseRequested",
                  [&](const call&) { return events_.remove("WindowCloseRequested", token); });
}

HRESULT webview::CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                ICoreWebView2CapturePreviewCompletedHandler*) {
    return unsupported("ICoreWebView2::CapturePreview");
}
HRESULT webview::CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR,
                                            ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) {
    return unsupported("ICoreWebView2::CallDevToolsProtocolMethod");
}
HRESULT webview::get_BrowserProcessId(UINT32*) { return unsupported("ICoreWebView2::get_BrowserProcessId"); }
HRESULT webview::get_CanGoBack(BOOL*) { return unsupported("ICoreWebView2::get_CanGoBack"); }
HRESULT webview::get_CanGoForward(BOOL*) { return unsupported("ICoreWebView2::get_CanGoForward"); }
HRESULT webview::GoBack() { return unsupported("ICoreWebView2::GoBack"); }
HRESULT webview::GoForward() { return unsupported("ICoreWebView2::GoForward"); }
HRESULT webview::GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) {
    return unsupported("ICoreWebView2::GetDevToolsProtocolEventReceiver");
}
HRESULT webview::Stop() { return unsupported("ICoreWebView2::Stop"); }
HRESULT webview::get_DocumentTitle(LPWSTR*) { return unsupported("ICoreWebView2::get_DocumentTitle"); }
HRESULT webview::AddHostObjectToScript(LPCWSTR, VARIANT*) {
    return unsupported("ICoreWebView2::AddHostObjectToScript");
}
HRESULT webview::RemoveHostObjectFromScript(LPCWSTR) {
    return unsupported("ICoreWebView2::RemoveHostObjectFromScript");
}
HRESULT webview::OpenDevToolsWindow() { return unsupported("ICoreWebView2::OpenDevToolsWindow"); }
HRESULT webview::get_ContainsFullScreenElement(BOOL*) {
    return unsupported("ICoreWebView2::get_ContainsFullScreenElement");
}

}  // namespace qmvacc::webview2::fake
