// The texts that cross between the page and the native side, the same for
// every web view: a call as the page sends it, the reply that answers it and
// the delivery of an event to one of the page's listeners. Nothing here
// knows a web view; each window layer carries these texts its own way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command/command_call.h"
#include "command/json_value.h"

namespace qmvacc {

struct page_call_message {
    std::string document;  // the calling document's tag
    std::string command;
    json args;  // an empty object when the page sent none
};

// {"tag": text, "cmd": text, "args": any}: "tag" is a text the calling
// document drew for itself when it was made, which the native side repeats
// to address what it sends that document back (its answers, events for its
// listeners) and reads nothing into. Nothing when no command or no document
// can be named in it.
std::optional<page_call_message> parse_call(const json& message);
std::optional<page_call_message> parse_call_message(std::string_view text);

// Where replies travel apart from their calls, the page addresses each call:
// "id", a whole number from 1 to 2^53 - 1 (the page counts in JavaScript
// numbers), and its document's "tag". The answer repeats both, and the page
// takes only answers under its own tag.
struct call_address {
    std::uint64_t number;
    std::string tag;
    bool operator==(const call_address&) const = default;
};
// Nothing when the message carries no such number or no tag.
std::optional<call_address> return_address(const json& message);

// The reply to a call: {"ok":true,"value":answer} for a result,
// {"ok":false,"value":answer} for an error (the answer JSON text as it stands).
std::string reply_text(answer_kind kind, std::string_view answer_json);
// The same with the call's address first: {"id":number,"tag":text,"ok":...,"value":...}.
std::string addressed_reply_text(const call_address& to, answer_kind kind, std::string_view answer_json);

// An event for the listener `handler` that the document tagged `document`
// registered, as a script to evaluate in the page and as a message posted to
// it: {"event":name,"tag":document,"handler":id,"payload":json}. Whichever
// document it reaches takes it only under its own tag: a page loaded anew
// numbers its listeners from 1 again.
std::string event_script(std::string_view document, std::uint64_t handler, std::string_view event,
                         std::string_view payload_json);
std::string event_message(std::string_view document, std::uint64_t handler, std::string_view event,
                          std::string_view payload_json);

}  // namespace qmvacc
