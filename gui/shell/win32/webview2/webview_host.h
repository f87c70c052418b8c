// The page of the window "main" on Windows: a WebView2 web view filling the
// window's client area. It shows the embedded files under the program's own
// origin, http://pelorin.localhost/ (WebView2's 1.0 interfaces have no
// custom schemes): every request there is answered from the embedded table,
// and the page may navigate only within it. The page's calls are web
// messages routed through the shell; each answer goes back as a message
// carrying the call's address (page_messages.h), which the calling document
// alone takes as its own, since the web view hands a message to whatever
// document it shows by then. Everything here runs on the window's thread,
// but for post_event and the answers, which may come from any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_app.h"
#include "shell/web_assets.h"
#include "shell/win32/webview2/com_handler.h"
#include "shell/win32/webview2/recovery.h"
#include "shell/win32/webview2/runtime_start.h"
#include "shell/win32/webview2/ui_mailbox.h"
#include "shell/win32/webview2/webview2_interfaces.h"

namespace qmvacc::webview2 {

inline constexpr std::string_view page_root = "http://pelorin.localhost/";

struct host_settings {
    std::filesystem::path loader_folder;  // the program's own folder
    std::filesystem::path user_data_folder;
    const web_asset_table* assets = nullptr;
    std::string content_security_policy;
    std::string start_path = "/index.html";
    std::string window_label;
    std::function<void(page_call)> route;
    // The page has begun: the web view is made and its first navigation on
    // its way. Called once, and never when the web view cannot be made, so
    // that a failure known by then shows no window.
    std::function<void()> began;
    // A failure after start() that leaves the window without its page, or
    // a web view that fails beyond the bounds: reported once.
    std::function<void(std::string text)> fail;
    recovery_bounds recovery;
};

class webview_host {
public:
    webview_host(HWND parent, host_settings settings);
    ~webview_host();
    webview_host(const webview_host&) = delete;
    webview_host& operator=(const webview_host&) = delete;

    // Loads the runtime and begins making the web view; the failure's text
    // when it cannot begin. What fails later goes to the settings' `fail`.
    std::optional<std::string> start();

    // The window's changes, carried to the web view: its client area (in
    // physical pixels), its position, its showing, its focus.
    void follow_client_area();
    void parent_moved();
    // Shows the web view while its window is shown and not minimised.
    void follow_visibility(bool window_shown);
    void focus();
    // Hands the script to the page; true when the hand-over worked (false
    // while the web view is not made yet). The page runs it on its own schedule.
    bool execute_script(std::string_view script);
    // From any thread: an event for the listener `handler` of the document
    // tagged `document`, posted to whatever document the web view shows then.
    void post_event(std::string_view document, std::uint64_t handler, std::string_view event,
                    std::string_view payload_json);
    // The program ends: the web view is closed first when the calling thread
    // is the window's (elsewhere it is left as it is: closing it there would
    // wait for the window's thread).
    void close_for_exit();

private:
    // Handlers the runtime holds call through this; once the host is gone
    // they find nothing and do nothing.
    using lifeline = std::shared_ptr<webview_host*>;
    // A handler of the web view being made or shown now: once that one is
    // dropped, it does nothing.
    template <class Interface, class Method>
    ComPtr<Interface> bind(Method method);
    // The controller's completion, bound so; a controller it brings for a
    // web view dropped since is closed.
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> controller_completion();

    enum class making_step { environment, controller };
    HRESULT create_environment();
    HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
    // A step of making the web view failed: tried again, or reported.
    void making_failed(HRESULT result, making_step step);
    // Whether the failure with `text` is tried again (the line said).
    bool tried_again(HRESULT result, const std::string& text, making_step step);
    HRESULT on_bridge_installed(HRESULT result, LPCWSTR id);
    HRESULT on_navigation_starting(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args);
    HRESULT on_navigation_completed(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args);
    HRESULT on_resource_requested(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT on_web_message(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT on_new_window(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args);
    HRESULT on_process_failed(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args);
    void page_unresponsive();

    void apply_settings();
    void add_event_handlers();
    void post_json(const std::string& json_text);
    // From any thread: `post_json` on the window's thread, unless the host is gone by then.
    static void post_json_later(const std::weak_ptr<ui_mailbox>& mailbox, const std::weak_ptr<webview_host*>& alive,
                                std::string json_text);
    // Nothing still to come for the web view acts from now on: it has
    // failed, and is dropped once the runtime's call in progress has returned.
    void abandon_web_view();
    // Lets go of the web view: handlers removed, controller closed, and what
    // is still to come for it ignored.
    void drop_web_view();
    // Begins a new making of the web view, for one that failed, once the
    // runtime's call in progress has returned.
    void make_web_view_anew_later();
    // Makes the web view again from a new environment: now, or once the
    // runtime's call in progress has returned, or after the wait for an
    // instance that closes.
    void remake_web_view();
    void remake_web_view_later();
    void remake_web_view_after_wait();
    // Hands the failure to the settings' `fail`, on the window's thread
    // outside the runtime's handlers; the web view is abandoned at once and
    // dropped before.
    void failed(std::string text);

    HWND parent_;
    DWORD thread_ = GetCurrentThreadId();  // the window's
    host_settings settings_;
    lifeline self_;
    std::shared_ptr<ui_mailbox> mailbox_;
    std::optional<runtime_loader> loader_;
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> view_;
    // Each event handler's token with the remove_ method that takes it.
    std::vector<std::pair<EventRegistrationToken, HRESULT (STDMETHODCALLTYPE ICoreWebView2::*)(EventRegistrationToken)>>
        registrations_;
    // Which web view is being made or shown: each drop counts one more.
    std::uint64_t web_view_serial_ = 0;
    // The runtime's failures the host has lived through.
    recovery_record failures_{settings_.recovery};
};

}  // namespace qmvacc::webview2
