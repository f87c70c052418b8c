/*
 * Parses the page's calls and builds the reply and event texts by joining strings; JSON passed in
 * is inserted as it stands, without being parsed again.
 */
#include "shell/gtk/bridge_message.h"

namespace qmvacc::gtk {

std::optional<bridge_call> parse_bridge_message(std::string_view text) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends as
    // nullopt.
    json call = json::parse(text, nullptr, false);
    if (!call.is_object()) return std::nullopt;
    const auto command = call.find("cmd");
    if (command == call.end() || !command->is_string()) return std::nullopt;
    const auto args = call.find("args");
    return bridge_call{command->get<std::string>(), args == call.end() ? json::object() : std::move(*args)};
}

std::string reply_text(answer_kind kind, std::string_view answer_json) {
    return std::string(R"({"ok":)") + (kind == answer_kind::result ? "true" : "false") + R"(,"value":)" +
           std::string(answer_json) + "}";
}

std::string deliver_script(std::uint64_t handler, std::string_view event, std::string_view payload_json) {
    // The optional chaining makes the script do nothing when the page has no bridge object.
    return "globalThis.__PELORIN_IPC__?.deliver?.(" + std::to_string(handler) + "," + json_string_text(event) + "," +
           std::string(payload_json) + ")";
}

}  // namespace qmvacc::gtk
