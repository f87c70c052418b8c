// The page's way to the native side: a script installed before the page's
// own puts globalThis.__PELORIN_IPC__ on the page (invoke, as the page's
// bridge.js expects); each call is posted to a script-message handler and
// routed through the shell; its answer, which may come from any thread, is
// carried to the GTK main loop and settles the call's promise.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/gtk/gtk_window_layer.h"
#include "shell/shell_app.h"

namespace qmvacc::gtk {

inline constexpr std::string_view bridge_message_handler = "pelorin";

class page_bridge {
public:
    page_bridge(shell_app& app, gtk_app& windows, std::string window_label)
        : app_(app), windows_(windows), window_label_(std::move(window_label)) {}
    page_bridge(const page_bridge&) = delete;
    page_bridge& operator=(const page_bridge&) = delete;

    // Installs the script and the handler; before the page loads.
    void attach(WebKitWebView* view);

    // One message of the page (bridge_message.h); a malformed one is dropped.
    void receive(std::string_view message);

private:
    shell_app& app_;
    gtk_app& windows_;
    std::string window_label_;
    WebKitWebView* view_ = nullptr;
};

}  // namespace qmvacc::gtk
