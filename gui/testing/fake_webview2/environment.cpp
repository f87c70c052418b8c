#include "testing/fake_webview2/environment.h"

#include <string>

#include "testing/fake_webview2/fake_files.h"
#include "testing/fake_webview2/handed_out.h"
#include "testing/fake_webview2/pending_controller.h"
#include "testing/fake_webview2/task_window.h"
#include "testing/fake_webview2/web_resource.h"

namespace qmvacc::webview2::fake {
namespace {

std::string class_name_of(HWND window) {
    if (window == HWND_MESSAGE) return "(message-only)";
    wchar_t name[256] = {};
    const int length = GetClassNameW(window, name, 256);
    return log_text(std::wstring_view(name, length > 0 ? static_cast<std::size_t>(length) : 0));
}

}  // namespace

// The parent is any window, or HWND_MESSAGE for a web view never shown.
HRESULT environment::CreateCoreWebView2Controller(HWND parent,
                                                  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    return answer("ICoreWebView2Environment::CreateCoreWebView2Controller", [&](const call& c) {
        if (parent != HWND_MESSAGE && !IsWindow(parent)) return c.refuse("the parent is not a window", E_INVALIDARG);
        if (handler == nullptr) return c.refuse("a null handler", E_POINTER);
        log_line("controller parent-class=" + class_name_of(parent));
        std::shared_ptr<pending_controller> pending = pending_controller::start(parent, handler);
        if (completions_wait_) {
            pending_controller::hold(std::move(pending));
            log_line("controller-waiting");
            return S_OK;
        }
        task_window::of_this_thread().post(
            [pending = std::move(pending), failure = controller_failure_] { pending->complete(failure); });
        return S_OK;
    });
}

HRESULT environment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                               ICoreWebView2WebResourceResponse** response) {
    return answer("ICoreWebView2Environment::CreateWebResourceResponse", [&](const call& c) {
        return c.hand_out(
            make_object<web_resource_response>(content, status, reason ? reason : L"", headers ? headers : L""),
            response);
    });
}

HRESULT environment::get_BrowserVersionString(LPWSTR*) {
    return unsupported("ICoreWebView2Environment::get_BrowserVersionString");
}

HRESULT environment::add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                                    EventRegistrationToken* token) {
    return answer("ICoreWebView2Environment::add_NewBrowserVersionAvailable",
                  [&](const call& c) { return events_.add(c, "NewBrowserVersionAvailable", handler, token); });
}
HRESULT environment::remove_NewBrowserVersionAvailable(EventRegistrationToken token) {
    return answer("ICoreWebView2Environment::remove_NewBrowserVersionAvailable",
                  [&](const call&) { return events_.remove("NewBrowserVersionAvailable", token); });
}

}  // namespace qmvacc::webview2::fake
