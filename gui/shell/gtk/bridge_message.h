// The texts that cross the page bridge, without the web view: a call as the
// page posts it, and the scripts that answer it or deliver an event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command/command_call.h"
#include "command/json_value.h"

namespace qmvacc::gtk {

struct bridge_call {
    std::uint64_t id = 0;
    std::string command;
    json args;  // an empty object when the page sent none
};

// {"id": unsigned number, "cmd": text, "args": any}; nothing when the
// message is not one (it cannot be answered then).
std::optional<bridge_call> parse_bridge_message(std::string_view text);

// Settles the call `id` with the answer (JSON text, a script expression as
// it stands).
std::string settle_script(std::uint64_t id, answer_kind kind, std::string_view answer_json);

// Hands an event to the page's listener `handler`, when it has one.
std::string deliver_script(std::uint64_t handler, std::string_view event, std::string_view payload_json);

}  // namespace qmvacc::gtk
