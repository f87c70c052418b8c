#include "testing/fake_webview2/pending_controller.h"

#include <deque>
#include <utility>

#include "shell/win32/object_window.h"
#include "testing/fake_webview2/call_rules.h"

namespace qmvacc::webview2::fake {
namespace {

// The held controllers of the process: the environments' thread alone
// makes and completes them.
std::deque<std::shared_ptr<pending_controller>>& held_controllers() {
    static std::deque<std::shared_ptr<pending_controller>> held;
    return held;
}

}  // namespace

void pending_controller::hold(std::shared_ptr<pending_controller> pending) {
    held_controllers().push_back(std::move(pending));
}

std::shared_ptr<pending_controller> pending_controller::release_held() {
    auto& held = held_controllers();
    if (held.empty()) return nullptr;
    std::shared_ptr<pending_controller> first = std::move(held.front());
    held.pop_front();
    return first;
}

std::shared_ptr<pending_controller> pending_controller::start(HWND parent, completed_handler* handler) {
    std::shared_ptr<pending_controller> pending(new pending_controller(handler));
    if (!win32::register_window_class(child_window_class, &child_procedure)) return pending;
    pending->child_ = CreateWindowExW(0, child_window_class, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                                      parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (pending->child_ != nullptr) {
        SetWindowLongPtrW(pending->child_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pending.get()));
    }
    return pending;
}

ComPtr<pending_controller::completed_handler> pending_controller::take_handler() {
    if (child_ != nullptr) SetWindowLongPtrW(child_, GWLP_USERDATA, 0);
    return std::exchange(handler_, nullptr);
}

void pending_controller::complete(HRESULT failure) {
    const ComPtr<completed_handler> handler = take_handler();
    if (!handler) return;
    if (SUCCEEDED(failure) && child_ == nullptr) failure = E_FAIL;
    if (FAILED(failure)) {
        if (child_ != nullptr) DestroyWindow(child_);
        handler->Invoke(failure, nullptr);
        return;
    }
    handler->Invoke(S_OK, make_object<controller>(child_).Get());
}

// The child's end while its controller is on its way is the parent's.
LRESULT CALLBACK pending_controller::child_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* pending = reinterpret_cast<pending_controller*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_DESTROY && pending != nullptr) {
        const ComPtr<completed_handler> handler = pending->take_handler();
        pending->child_ = nullptr;
        const call c("ICoreWebView2Environment::CreateCoreWebView2Controller");
        handler->Invoke(c.refuse("the parent window was destroyed before the web view was made", E_ABORT), nullptr);
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace qmvacc::webview2::fake
