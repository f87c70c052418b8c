// The stand-in's place in the host's message loop: a message-only window on
// the thread that asked for an environment. Work posted to it runs from that
// loop, in order, never inside the call that posted it, as the runtime's
// completions and events do.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>

#include "shell/win32/object_window.h"

namespace qmvacc::webview2::fake {

class task_window {
public:
    // Made on the first call of a thread; it lasts as long as the thread.
    static task_window& of_this_thread();

    void post(std::function<void()> task);
    // Runs `poll` every `interval_ms`, never inside a run of itself (a
    // handler it calls may run a message loop of its own).
    void poll_every(UINT interval_ms, std::function<void()> poll);

private:
    task_window();
    template <class T>
    friend LRESULT CALLBACK win32::object_window_procedure(HWND, UINT, WPARAM, LPARAM);
    LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);

    HWND hwnd_ = nullptr;
    std::deque<std::function<void()>> tasks_;
    std::function<void()> poll_;
    bool polling_ = false;
};

}  // namespace qmvacc::webview2::fake
