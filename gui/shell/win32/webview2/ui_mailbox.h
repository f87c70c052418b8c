// Work handed to the window's thread from any other: answers of commands
// that ran on workers, events the native side emits; and work the window's
// thread puts off for a while, on a timer of its own message loop (never a
// wait that blocks the thread, which the web view's runtime forbids). Each
// letter runs on the thread that made the mailbox, in the order posted; once
// the mailbox is closed (its owner going away) letters are dropped, never run.
#pragma once

#include <windows.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qmvacc::webview2 {

class ui_mailbox {
public:
    using letter = std::function<void()>;

    // Made on the window's thread; nullptr when the system refuses its window.
    static std::shared_ptr<ui_mailbox> make();
    ~ui_mailbox();
    ui_mailbox(const ui_mailbox&) = delete;
    ui_mailbox& operator=(const ui_mailbox&) = delete;

    // From any thread.
    void post(letter work);
    // On the window's thread: `work` runs from its message loop once `delay`
    // has passed.
    void post_after(std::chrono::milliseconds delay, letter work);
    // On the window's thread: nothing posted runs from now on.
    void close();

private:
    ui_mailbox() = default;
    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    void deliver();
    void deliver_timed(UINT_PTR timer);

    std::mutex lock_;
    std::deque<letter> letters_;
    HWND window_ = nullptr;  // null once closed
    // The window's thread's alone: the letters waiting for their timers.
    std::map<UINT_PTR, letter> timed_;
    UINT_PTR last_timer_ = 0;
};

}  // namespace qmvacc::webview2
