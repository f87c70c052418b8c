// The page's way to the native side: a script installed before the page's
// own (page/ipc_webkit.js) puts globalThis.__PELORIN_IPC__ on the page
// (invoke, as the page's bridge.js expects). Each call is a script message
// that waits for its reply; the call is routed through the shell, and its
// answer, which may come from any thread, is carried to the GTK main loop
// and sent as that message's reply. A reply reaches the document that sent
// the message and no other: an answer that arrives after the page was
// loaded anew settles nothing in the new page.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shell/gtk/gtk_window_layer.h"
#include "shell/shell_app.h"

namespace qmvacc::gtk {

inline constexpr std::string_view bridge_message_handler = "pelorin";

class page_bridge {
public:
    // Where the page's calls go: the shell's router (shell_app::route).
    using router = std::function<void(page_call)>;

    page_bridge(router route, std::string window_label)
        : route_(std::move(route)), window_label_(std::move(window_label)) {}
    ~page_bridge();
    page_bridge(const page_bridge&) = delete;
    page_bridge& operator=(const page_bridge&) = delete;

    // Installs the script and the handler; before the page loads.
    void attach(WebKitWebView* view);

private:
    // A call whose answer has not come yet, by a number unique for the
    // program's life.
    struct waiting_call {
        WebKitScriptMessageReply* reply;
        JSCContext* context;  // makes the reply's value
    };

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer bridge);
    // One message of the page (page/page_messages.h); a malformed one is answered
    // with an error, since no command can be named in it.
    void receive(JSCValue* message, WebKitScriptMessageReply* reply);
    // On the GTK main loop.
    void settle(std::uint64_t call, answer_kind kind, std::string_view answer_json);

    router route_;
    std::string window_label_;
    WebKitWebView* view_ = nullptr;
    std::unordered_map<std::uint64_t, waiting_call> waiting_;
    std::uint64_t next_call_ = 1;
};

}  // namespace qmvacc::gtk
