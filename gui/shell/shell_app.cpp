/*
 * Sends a page call to one of three ends, chosen by the permission verdict: a plugin service, the
 * program's own command handler, or an immediate error answer. The call is owned here, so its
 * arguments and answer channel are moved into the path that is taken.
 */
#include "shell/shell_app.h"

#include "commands/command_table.h"
#include "command/json_value.h"
#include "shell/hooks.h"

namespace qmvacc {

void shell_app::route(page_call call) {
    const auto decision = check_permission(context_.permissions, call.command, call.window_label, call.origin);
    switch (decision.verdict) {
        case permission_verdict::allowed: {
            plugin_call plugin{command_args(call.command, std::move(call.args)), std::move(call.window_label),
                               std::move(call.document), decision.scope};
            services_.call(call.command, std::move(plugin), std::move(call.answer));
            return;
        }
        case permission_verdict::not_plugin_command: {
            command_call own{std::move(call.command), std::move(call.args), std::move(call.answer)};
            // After a false return the name and the answer channel are read from `own`, since
            // `call` has already been moved from.
            if (!invoke_handler_shim(runtime_, own)) {
                own.answer.answer(answer_kind::error, json_string_text(command_not_found_text(own.name)));
            }
            return;
        }
        case permission_verdict::not_allowed:
        case permission_verdict::other_window:
        case permission_verdict::outside_content:
            // The three refusals differ only in their text, which the verdict selects.
            call.answer.answer(answer_kind::error, json_string_text(permission_refusal_text(
                                                       decision.verdict, call.command, call.window_label)));
            return;
    }
}

}  // namespace qmvacc
