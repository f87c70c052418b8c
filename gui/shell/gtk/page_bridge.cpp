#include "shell/gtk/page_bridge.h"

#include <string>

#include "shell/gtk/bridge_message.h"

namespace qmvacc::gtk {
namespace {

// Frozen and not writable, so that the page's scripts cannot swap it.
constexpr const char* bridge_script = R"js((() => {
  const post = (message) => window.webkit.messageHandlers.pelorin.postMessage(JSON.stringify(message));
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  Object.defineProperty(globalThis, "__PELORIN_IPC__", {
    value: Object.freeze({
      invoke(cmd, args = {}) {
        return new Promise((resolve, reject) => {
          const id = nextCall++;
          pending.set(id, { resolve, reject });
          post({ id, cmd, args });
        });
      },
      settle(id, ok, value) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(value); else call.reject(value);
      },
      // A function to name as the handler of event.listen.
      listener(callback) {
        const id = nextListener++;
        listeners.set(id, callback);
        return id;
      },
      deliver(handler, event, payload) {
        const callback = listeners.get(handler);
        if (callback) callback({ event, payload });
      },
    }),
  });
})();)js";

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    static_cast<page_bridge*>(data)->receive(text);
    g_free(text);
}

bool own_content(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string_view(uri).starts_with(std::string(page_scheme) + "://");
}

}  // namespace

void page_bridge::attach(WebKitWebView* view) {
    view_ = view;
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    const std::string signal = "script-message-received::" + std::string(bridge_message_handler);
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(manager, std::string(bridge_message_handler).c_str());
}

void page_bridge::receive(std::string_view message) {
    std::optional<bridge_call> call = parse_bridge_message(message);
    if (!call) return;
    const call_origin origin = own_content(view_) ? call_origin::own_content : call_origin::outside;
    const std::uint64_t id = call->id;
    app_.route({std::move(call->command), std::move(call->args), window_label_, origin,
                answer_channel([this, id](answer_kind kind, std::string text) {
                    windows_.post_script(window_label_, settle_script(id, kind, text));
                })});
}

}  // namespace qmvacc::gtk
