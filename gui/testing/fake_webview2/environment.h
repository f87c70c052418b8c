// ICoreWebView2Environment: makes controllers (completed from the message
// loop) and the responses the host answers requests with.
#pragma once

#include "testing/fake_webview2/call_rules.h"
#include "testing/fake_webview2/event_registry.h"

namespace qmvacc::webview2::fake {

class environment final : public runtime_object<ICoreWebView2Environment> {
public:
    // `controller_failure`: what each controller's completion gets, with
    // null, instead of a controller (S_OK: none). `completions_wait`: each
    // controller's completion is held until the tests complete it.
    environment(HRESULT controller_failure, bool completions_wait)
        : controller_failure_(controller_failure), completions_wait_(completions_wait) {}

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override;
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override;
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
        ICoreWebView2NewBrowserVersionAvailableEventHandler* handler, EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) override;

private:
    HRESULT controller_failure_;
    bool completions_wait_;
    event_registry events_;
};

}  // namespace qmvacc::webview2::fake
