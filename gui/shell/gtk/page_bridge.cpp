#include "shell/gtk/page_bridge.h"

#include <memory>
#include <string>

#include "shell/gtk/page_scheme.h"
#include "shell/page/ipc_scripts.h"
#include "shell/page/page_messages.h"

namespace qmvacc::gtk {
namespace {

bool own_content(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_own_page(uri);
}

struct pending_answer {
    page_bridge* bridge;
    std::uint64_t call;
    answer_kind kind;
    std::string json_text;
};

}  // namespace

page_bridge::~page_bridge() {
    for (auto& [call, waiting] : waiting_) {
        webkit_script_message_reply_unref(waiting.reply);
        g_object_unref(waiting.context);
    }
}

void page_bridge::attach(WebKitWebView* view) {
    view_ = view;
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    const std::string ipc_script(webkit_ipc_script());
    WebKitUserScript* script = webkit_user_script_new(ipc_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    const std::string signal = "script-message-with-reply-received::" + std::string(bridge_message_handler);
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager, std::string(bridge_message_handler).c_str(), nullptr);
}

gboolean page_bridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer bridge) {
    static_cast<page_bridge*>(bridge)->receive(message, reply);
    return TRUE;
}

void page_bridge::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
    std::optional<page_call_message> call;
    if (jsc_value_is_string(message)) {
        char* text = jsc_value_to_string(message);
        call = parse_call_message(text);
        g_free(text);
    }
    if (!call) {
        webkit_script_message_reply_return_error_message(reply, "not a call");
        return;
    }
    const std::uint64_t id = next_call_++;
    waiting_.emplace(id, waiting_call{webkit_script_message_reply_ref(reply),
                                      JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});
    const call_origin origin = own_content(view_) ? call_origin::own_content : call_origin::outside;
    route_({std::move(call->command), std::move(call->args), window_label_, std::move(call->document), origin,
            answer_channel([this, id](answer_kind kind, std::string text) {
                // At once when already on the main loop's thread, else queued to it.
                g_main_context_invoke_full(
                    nullptr, G_PRIORITY_DEFAULT,
                    [](gpointer data) -> gboolean {
                        const auto* answer = static_cast<pending_answer*>(data);
                        answer->bridge->settle(answer->call, answer->kind, answer->json_text);
                        return G_SOURCE_REMOVE;
                    },
                    new pending_answer{this, id, kind, std::move(text)},
                    [](gpointer data) { delete static_cast<pending_answer*>(data); });
            })});
}

void page_bridge::settle(std::uint64_t call, answer_kind kind, std::string_view answer_json) {
    const auto it = waiting_.find(call);
    if (it == waiting_.end()) return;
    const waiting_call waiting = it->second;
    waiting_.erase(it);
    const std::string reply_json = reply_text(kind, answer_json);
    if (JSCValue* value = jsc_value_new_from_json(waiting.context, reply_json.c_str())) {
        webkit_script_message_reply_return_value(waiting.reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(waiting.reply, "the answer is not JSON");
    }
    webkit_script_message_reply_unref(waiting.reply);
    g_object_unref(waiting.context);
}

}  // namespace qmvacc::gtk
