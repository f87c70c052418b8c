#include "testing/fake_webview2/webview.h"

#include <algorithm>
#include <string>
#include <vector>

#include "system/windows/wide_text.h"
#include "testing/fake_webview2/fake_files.h"
#include "testing/fake_webview2/fake_webview2_protocol.h"
#include "testing/fake_webview2/handed_out.h"
#include "testing/fake_webview2/page_load.h"
#include "testing/fake_webview2/task_window.h"

namespace qmvacc::webview2::fake {
namespace {

// Open web views, oldest first.
std::vector<webview*>& open_webviews() {
    static std::vector<webview*> open;
    return open;
}

}  // namespace

webview::webview() { open_webviews().push_back(this); }

webview::~webview() { std::erase(open_webviews(), this); }

webview* webview::current() { return open_webviews().empty() ? nullptr : open_webviews().back(); }

void webview::close() {
    if (closed_) return;
    closed_ = true;
    std::erase(open_webviews(), this);
    filters_.clear();
    events_.close();
}

void webview::post_load(std::wstring uri) {
    task_window::of_this_thread().post([self = ComPtr<webview>(this), uri = std::move(uri)] {
        if (!self->closed()) load_page(*self.Get(), uri, FALSE);
    });
}

HRESULT webview::get_Settings(ICoreWebView2Settings** settings) {
    return hand_out(settings_, settings);
}

HRESULT webview::get_Source(LPWSTR* uri) { return hand_out(source_, uri); }

HRESULT webview::Navigate(LPCWSTR uri) {
    if (uri == nullptr) return E_INVALIDARG;
    log_line("navigate " + log_text(uri));
    if (closed_) return closed_error;
    post_load(uri);
    return S_OK;
}

HRESULT webview::NavigateToString(LPCWSTR) { return unsupported("ICoreWebView2::NavigateToString"); }

HRESULT webview::Reload() {
    log_line("reload");
    if (closed_) return closed_error;
    post_load(source_);
    return S_OK;
}

HRESULT webview::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
    if (script == nullptr) return E_INVALIDARG;
    // Numbered across the process, so that two web views' scripts keep apart.
    static int scripts_in_process = 0;
    const int n = ++scripts_in_process;
    write_file_beside_dll(script_file(n), sys::from_wide(script, sys::unpaired_surrogates::replace));
    log_line("script-added " + std::to_string(n));
    if (closed_) return closed_error;
    ++scripts_added_;
    task_window::of_this_thread().post(
        [handler = ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(handler), n] {
            if (handler) handler->Invoke(S_OK, std::to_wstring(n).c_str());
        });
    return S_OK;
}

HRESULT webview::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) {
    return unsupported("ICoreWebView2::RemoveScriptToExecuteOnDocumentCreated");
}

HRESULT webview::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
    if (script == nullptr) return E_INVALIDARG;
    log_line("execute-script " + log_text(script));
    if (closed_) return closed_error;
    // Every script's value is undefined here, which the runtime hands over as "null".
    task_window::of_this_thread().post([handler = ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>(handler)] {
        if (handler) handler->Invoke(S_OK, L"null");
    });
    return S_OK;
}

HRESULT webview::PostWebMessageAsJson(LPCWSTR json) {
    if (json == nullptr) return E_INVALIDARG;
    log_line("posted " + log_text(json));
    return closed_ ? closed_error : S_OK;
}

HRESULT webview::PostWebMessageAsString(LPCWSTR) { return unsupported("ICoreWebView2::PostWebMessageAsString"); }

HRESULT webview::AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    if (uri == nullptr) return E_INVALIDARG;
    log_line("filter " + log_text(uri) + " " + std::to_string(context));
    if (closed_) return closed_error;
    filters_.add(uri, context);
    return S_OK;
}

HRESULT webview::RemoveWebResourceRequestedFilter(LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
    return unsupported("ICoreWebView2::RemoveWebResourceRequestedFilter");
}

// Events: registered and released; those the page or the browser raises are
// in page_load.cpp and page_events.cpp.
HRESULT webview::add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                        EventRegistrationToken* token) {
    return events_.add("NavigationStarting", handler, token);
}
HRESULT webview::remove_NavigationStarting(EventRegistrationToken token) {
    return events_.remove("NavigationStarting", token);
}
HRESULT webview::add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler, EventRegistrationToken* token) {
    return events_.add("ContentLoading", handler, token);
}
HRESULT webview::remove_ContentLoading(EventRegistrationToken token) { return events_.remove("ContentLoading", token); }
HRESULT webview::add_SourceChanged(ICoreWebView2SourceChangedEventHandler* handler, EventRegistrationToken* token) {
    return events_.add("SourceChanged", handler, token);
}
HRESULT webview::remove_SourceChanged(EventRegistrationToken token) { return events_.remove("SourceChanged", token); }
HRESULT webview::add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler* handler, EventRegistrationToken* token) {
    return events_.add("HistoryChanged", handler, token);
}
HRESULT webview::remove_HistoryChanged(EventRegistrationToken token) { return events_.remove("HistoryChanged", token); }
HRESULT webview::add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                         EventRegistrationToken* token) {
    return events_.add("NavigationCompleted", handler, token);
}
HRESULT webview::remove_NavigationCompleted(EventRegistrationToken token) {
    return events_.remove("NavigationCompleted", token);
}
HRESULT webview::add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                             EventRegistrationToken* token) {
    return events_.add("FrameNavigationStarting", handler, token);
}
HRESULT webview::remove_FrameNavigationStarting(EventRegistrationToken token) {
    return events_.remove("FrameNavigationStarting", token);
}
HRESULT webview::add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                              EventRegistrationToken* token) {
    return events_.add("FrameNavigationCompleted", handler, token);
}
HRESULT webview::remove_FrameNavigationCompleted(EventRegistrationToken token) {
    return events_.remove("FrameNavigationCompleted", token);
}
HRESULT webview::add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler* handler,
                                         EventRegistrationToken* token) {
    return events_.add("ScriptDialogOpening", handler, token);
}
HRESULT webview::remove_ScriptDialogOpening(EventRegistrationToken token) {
    return events_.remove("ScriptDialogOpening", token);
}
HRESULT webview::add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                         EventRegistrationToken* token) {
    return events_.add("PermissionRequested", handler, token);
}
HRESULT webview::remove_PermissionRequested(EventRegistrationToken token) {
    return events_.remove("PermissionRequested", token);
}
HRESULT webview::add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler, EventRegistrationToken* token) {
    return events_.add("ProcessFailed", handler, token);
}
HRESULT webview::remove_ProcessFailed(EventRegistrationToken token) { return events_.remove("ProcessFailed", token); }
HRESULT webview::add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                        EventRegistrationToken* token) {
    return events_.add("WebMessageReceived", handler, token);
}
HRESULT webview::remove_WebMessageReceived(EventRegistrationToken token) {
    return events_.remove("WebMessageReceived", token);
}
HRESULT webview::add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                        EventRegistrationToken* token) {
    return events_.add("NewWindowRequested", handler, token);
}
HRESULT webview::remove_NewWindowRequested(EventRegistrationToken token) {
    return events_.remove("NewWindowRequested", token);
}
HRESULT webview::add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler* handler,
                                          EventRegistrationToken* token) {
    return events_.add("DocumentTitleChanged", handler, token);
}
HRESULT webview::remove_DocumentTitleChanged(EventRegistrationToken token) {
    return events_.remove("DocumentTitleChanged", token);
}
HRESULT webview::add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler* handler,
                                                      EventRegistrationToken* token) {
    return events_.add("ContainsFullScreenElementChanged", handler, token);
}
HRESULT webview::remove_ContainsFullScreenElementChanged(EventRegistrationToken token) {
    return events_.remove("ContainsFullScreenElementChanged", token);
}
HRESULT webview::add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                          EventRegistrationToken* token) {
    return events_.add("WebResourceRequested", handler, token);
}
HRESULT webview::remove_WebResourceRequested(EventRegistrationToken token) {
    return events_.remove("WebResourceRequested", token);
}
HRESULT webview::add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler* handler,
                                          EventRegistrationToken* token) {
    return events_.add("WindowCloseRequested", handler, token);
}
HRESULT webview::remove_WindowCloseRequested(EventRegistrationToken token) {
    return events_.remove("WindowCloseRequested", token);
}

HRESULT webview::CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                ICoreWebView2CapturePreviewCompletedHandler*) {
    return unsupported("ICoreWebView2::CapturePreview");
}
HRESULT webview::CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) {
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
HRESULT webview::AddHostObjectToScript(LPCWSTR, VARIANT*) { return unsupported("ICoreWebView2::AddHostObjectToScript"); }
HRESULT webview::RemoveHostObjectFromScript(LPCWSTR) {
    return unsupported("ICoreWebView2::RemoveHostObjectFromScript");
}
HRESULT webview::OpenDevToolsWindow() { return unsupported("ICoreWebView2::OpenDevToolsWindow"); }
HRESULT webview::get_ContainsFullScreenElement(BOOL*) {
    return unsupported("ICoreWebView2::get_ContainsFullScreenElement");
}

}  // namespace qmvacc::webview2::fake
