#include "shell/page/page_messages.h"

namespace qmvacc {
namespace {

constexpr std::uint64_t largest_page_number = (std::uint64_t{1} << 53) - 1;

std::string reply_fields(answer_kind kind, std::string_view answer_json) {
    return std::string(R"("ok":)") + (kind == answer_kind::result ? "true" : "false") + R"(,"value":)" +
           std::string(answer_json) + "}";
}

}  // namespace

std::optional<page_call_message> parse_call(const json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto document = message.find("tag");
    const auto command = message.find("cmd");
    if (document == message.end() || !document->is_string() || command == message.end() || !command->is_string()) {
        return std::nullopt;
    }
    const auto args = message.find("args");
    return page_call_message{document->get<std::string>(), command->get<std::string>(),
                             args == message.end() ? json::object() : *args};
}

std::optional<page_call_message> parse_call_message(std::string_view text) {
    return parse_call(json::parse(text, nullptr, false));
}

std::optional<call_address> return_address(const json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto id = message.find("id");
    const auto tag = message.find("tag");
    if (id == message.end() || !id->is_number_unsigned() || tag == message.end() || !tag->is_string()) {
        return std::nullopt;
    }
    const auto number = id->get<std::uint64_t>();
    if (number < 1 || number > largest_page_number) return std::nullopt;
    return call_address{number, tag->get<std::string>()};
}

std::string reply_text(answer_kind kind, std::string_view answer_json) {
    return "{" + reply_fields(kind, answer_json);
}

std::string addressed_reply_text(const call_address& to, answer_kind kind, std::string_view answer_json) {
    return R"({"id":)" + std::to_string(to.number) + R"(,"tag":)" + json_string_text(to.tag) + "," +
           reply_fields(kind, answer_json);
}

std::string event_script(std::string_view document, std::uint64_t handler, std::string_view event,
                         std::string_view payload_json) {
    return "globalThis.__PELORIN_IPC__?.deliver?.(" + json_string_text(document) + "," + std::to_string(handler) + "," +
           json_string_text(event) + "," + std::string(payload_json) + ")";
}

std::string event_message(std::string_view document, std::uint64_t handler, std::string_view event,
                          std::string_view payload_json) {
    return R"({"event":)" + json_string_text(event) + R"(,"tag":)" + json_string_text(document) + R"(,"handler":)" +
           std::to_string(handler) + R"(,"payload":)" + std::string(payload_json) + "}";
}

}  // namespace qmvacc
