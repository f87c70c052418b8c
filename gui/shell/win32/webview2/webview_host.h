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
    // A failure after start() that leaves the window without its page.
    std::function<void(std::string text)> fail;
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

private:
    // Handlers the runtime holds call through this; once the host is gone
    // they find nothing and do nothing.
    using lifeline = std::shared_ptr<webview_host*>;
    template <class Interface, class Method>
    ComPtr<Interface> bind(Method method);

    HRESULT create_environment();
    HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
    HRESULT on_bridge_installed(HRESULT result, LPCWSTR id);
    HRESULT on_navigation_starting(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args);
    HRESULT on_navigation_completed(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args);
    HRESULT on_resource_requested(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT on_web_message(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT on_new_window(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args);
    HRESULT on_process_failed(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args);
    void controller_failed(HRESULT result);
    void page_unresponsive();

    void apply_settings();
    void add_event_handlers();
    void post_json(const std::string& json_text);
    // From any thread: `post_json` on the window's thread, unless the host is gone by then.
    static void post_json_later(const std::weak_ptr<ui_mailbox>& mailbox, const std::weak_ptr<webview_host*>& alive,
                                std::string json_text);
    // Lets go of the web view: handlers removed, controller closed.
    void drop_web_view();
    // Makes the web view again from a new environment, once the runtime's
    // call in progress has returned.
    void remake_web_view_later();
    void remake_web_view();
    // Hands the failure to the settings' `fail`, on the window's thread
    // outside the runtime's handlers.
    void failed(std::string text);

    HWND parent_;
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
    // The runtime's failures the host is living through: the reports that
    // the page does not respond since a navigation last completed (one
    // episode), and whether the controller being made is the one retry.
    struct {
        int unresponsive_reports = 0;
        bool controller_retried = false;
    } failures_;
};

}  // namespace qmvacc::webview2
