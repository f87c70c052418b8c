// A controller on its way, from CreateCoreWebView2Controller to its
// completion. The runtime adds the web view's child window to the parent
// before that call returns, and a parent destroyed before the controller is
// made fails the creation with E_ABORT: the completion is called before
// DestroyWindow returns. The completion comes once, whichever is first.
#pragma once

#include <memory>

#include "testing/fake_webview2/controller.h"

namespace qmvacc::webview2::fake {

class pending_controller {
public:
    using completed_handler = ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;

    // Adds the child window to `parent` now; the completion is to come.
    static std::shared_ptr<pending_controller> start(HWND parent, completed_handler* handler);
    pending_controller(const pending_controller&) = delete;
    pending_controller& operator=(const pending_controller&) = delete;

    // From the message loop: the completion with `failure`, or with a
    // controller over the child window when it is S_OK; nothing when the
    // parent's end has aborted the creation already.
    void complete(HRESULT failure);

    // Keeps a controller on its way until the tests complete it (the mode
    // controller-waits), on the environment's thread.
    static void hold(std::shared_ptr<pending_controller> pending);
    // The one held longest, no longer held; null when none is.
    static std::shared_ptr<pending_controller> release_held();

private:
    explicit pending_controller(completed_handler* handler) : handler_(handler) {}
    static LRESULT CALLBACK child_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    // The handler the first time, null after: the window no longer leads here.
    ComPtr<completed_handler> take_handler();

    HWND child_ = nullptr;
    ComPtr<completed_handler> handler_;
};

}  // namespace qmvacc::webview2::fake
