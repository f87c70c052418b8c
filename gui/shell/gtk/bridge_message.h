// The texts that cross the page bridge, without the web view: a call as the
// page posts it, the reply that answers it and the script that delivers an
// event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command/command_call.h"
#include "command/json_value.h"

namespace qmvacc::gtk {

struct bridge_call {
    std::string command;
    json args;  // an empty object when the page sent none
};

// {"cmd": text, "args": any}; nothing when the message is not one.
std::optional<bridge_call> parse_bridge_message(std::string_view text);

// The reply to a call: {"ok":true,"value":answer} for a result,
// {"ok":false,"value":answer} for an error (the answer JSON text as it stands).
std::string reply_text(answer_kind kind, std::string_view answer_json);

// Hands an event to the page's listener `handler`, when it has one.
std::string deliver_script(std::uint64_t handler, std::string_view event, std::string_view payload_json);

}  // namespace qmvacc::gtk
