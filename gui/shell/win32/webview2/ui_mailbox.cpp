#include "shell/win32/webview2/ui_mailbox.h"

#include <utility>

#include "shell/win32/object_window.h"

namespace qmvacc::webview2 {
namespace {

constexpr wchar_t mailbox_class[] = L"PelorinMailbox";
constexpr UINT letters_waiting = WM_APP + 7;

}  // namespace

std::shared_ptr<ui_mailbox> ui_mailbox::make() {
    if (!win32::register_window_class(mailbox_class, &procedure)) return nullptr;
    std::shared_ptr<ui_mailbox> made(new ui_mailbox);
    made->window_ = CreateWindowExW(0, mailbox_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    if (made->window_ == nullptr) return nullptr;
    SetWindowLongPtrW(made->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(made.get()));
    return made;
}

ui_mailbox::~ui_mailbox() { close(); }

void ui_mailbox::post(letter work) {
    std::lock_guard hold(lock_);
    if (window_ == nullptr) return;
    letters_.push_back(std::move(work));
    // One wake-up for a batch: the first letter of an empty box asks for it.
    if (letters_.size() == 1) PostMessageW(window_, letters_waiting, 0, 0);
}

void ui_mailbox::post_after(std::chrono::milliseconds delay, letter work) {
    if (window_ == nullptr) return;
    const UINT_PTR timer = ++last_timer_;
    // A system out of timers still gets the letter, sooner than asked: a
    // letter dropped here would leave a start waiting for ever, unreported.
    if (SetTimer(window_, timer, static_cast<UINT>(delay.count()), nullptr) == 0) return post(std::move(work));
    timed_.emplace(timer, std::move(work));
}

// Destroying the window ends its timers.
void ui_mailbox::close() {
    HWND window;
    {
        std::lock_guard hold(lock_);
        window = std::exchange(window_, nullptr);
        letters_.clear();
    }
    timed_.clear();
    if (window != nullptr) DestroyWindow(window);
}

void ui_mailbox::deliver() {
    for (;;) {
        letter next;
        {
            std::lock_guard hold(lock_);
            if (window_ == nullptr || letters_.empty()) return;
            next = std::move(letters_.front());
            letters_.pop_front();
        }
        next();
    }
}

// A timer's letter runs once: its timer ends first.
void ui_mailbox::deliver_timed(UINT_PTR timer) {
    KillTimer(window_, timer);
    const auto found = timed_.find(timer);
    if (found == timed_.end()) return;
    const letter work = std::move(found->second);
    timed_.erase(found);
    work();
}

LRESULT CALLBACK ui_mailbox::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<ui_mailbox*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    if (message == letters_waiting) {
        self->deliver();
        return 0;
    }
    if (message == WM_TIMER && self->window_ != nullptr) {
        self->deliver_timed(wparam);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace qmvacc::webview2
