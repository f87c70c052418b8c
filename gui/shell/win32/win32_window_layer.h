// The window "main" over Win32, driving the program's frame: a close request
// hides it. Its inner size is the settings' in logical pixels, at the scale
// of the monitor it is on (the program is per-monitor DPI aware). Its page is
// a WebView2 web view (webview2/webview_host.h) that follows the window: its
// client area, its showing, hiding and minimising, its focus.
// Everything here runs on the thread that made the window, the event loop's,
// but for the events the native side emits, which come from any thread.
#pragma once

#include <windows.h>

#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "shell/frame/app_ports.h"
#include "shell/frame/window_look.h"
#include "shell/win32/object_window.h"
#include "shell/win32/webview2/webview_host.h"
#include "shell/win32/win32_icon.h"

namespace qmvacc::win32 {

using window_settings = frame::window_look;

class win32_window;
class win32_tray;

class win32_app final : public frame::app_handle {
public:
    // `out` takes the tray menu's standard-output line.
    explicit win32_app(std::ostream& out = std::cout);
    ~win32_app() override;
    win32_app(const win32_app&) = delete;
    win32_app& operator=(const win32_app&) = delete;

    // Makes the window, still hidden (its page is begun before it shows);
    // the system's error text when it cannot.
    std::optional<std::string> create_window(window_settings settings);
    frame::window_handle* find_window(std::string_view label) override;
    // The tray facility; its default icon is the window's.
    frame::tray_facility& tray() override;
    void stop_program(std::string_view report) override;
    // The same stop, the report shown to the user in a message box as well:
    // for a program that cannot show its page, which would otherwise be an
    // empty window.
    void stop_program_telling_the_user(std::string_view report);
    // Posted to the page of the window `label`; dropped while it has none.
    void deliver_event(std::string_view label, std::string_view document, std::uint64_t handler,
                       std::string_view event, std::string_view payload_json) override;

    win32_window* window() { return window_.get(); }
    win32_tray* built_tray() { return tray_.get(); }

private:
    void remove_tray_and_report(std::string_view report);

    std::ostream& out_;
    std::unique_ptr<win32_window> window_;
    std::unique_ptr<win32_tray> tray_;
};

class win32_window final : public frame::window_handle {
public:
    win32_window(win32_app& app, window_settings settings);
    ~win32_window() override;
    win32_window(const win32_window&) = delete;
    win32_window& operator=(const win32_window&) = delete;

    // While its page is on its way (begun, its web view not made yet) the
    // window stays hidden: a request to show or focus it (a second start's
    // hand-over, the tray) is held until the web view is made, and goes with
    // the program when the page cannot start, so that no one ever sees an
    // empty window, nor the error box over one.
    bool show() override;
    bool hide() override;
    bool set_focus() override;
    std::optional<bool> is_visible() override;
    // Hands the script to the page; false while the window has none yet.
    bool eval_script(std::string_view script) override;

    // Begins making the window's page; the failure's text when it cannot
    // begin. Later failures go to the settings' `fail`; the settings'
    // `began` comes once the held show is carried out, before the held focus.
    std::optional<std::string> show_page(webview2::host_settings settings);
    webview2::webview_host* page() { return page_.get(); }

    HWND native() const { return hwnd_; }
    const window_settings& settings() const { return settings_; }

private:
    friend LRESULT CALLBACK object_window_procedure<win32_window>(HWND, UINT, WPARAM, LPARAM);
    LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);
    // The outer size of a window of `style` whose inner size is the
    // settings' at `dpi`.
    SIZE outer_size(DWORD style, UINT dpi) const;
    // Gives the window its inner size at `dpi`, its top-left corner at `at`
    // (where it is without).
    void take_scale(UINT dpi, const POINT* at = nullptr);

    friend class win32_app;
    win32_app& app_;
    window_settings settings_;
    unique_icon icon_;
    HWND hwnd_ = nullptr;
    std::unique_ptr<webview2::webview_host> page_;
    struct held_requests {
        bool show = false;
        bool focus = false;
    };
    std::optional<held_requests> held_;  // while the page is on its way
};

// Runs the thread's message loop until WM_QUIT; its exit code.
int run_message_loop();

// "<what>: <the system's message> (os error <code>)", for the last error by default.
std::string system_error_text(std::string_view what, DWORD code = GetLastError());

}  // namespace qmvacc::win32
