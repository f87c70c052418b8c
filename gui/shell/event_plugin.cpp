// event.listen {event, handler} -> id; event.unlisten {event, id};
// event.emit {event, payload}; event.emit_to {target, event, payload}.
#include "shell/plugin_services.h"

namespace qmvacc {
namespace {

// Each command here reads its event name through this check, so a bad name throws before the hub
// is touched.
std::string event_name(const plugin_call& call) {
    std::string name = call.args.get<std::string>("event");
    if (!valid_event_name(name)) {
        throw std::invalid_argument("invalid event name `" + name +
                                    "`: only letters, digits, '-', '/', ':' and '_' are allowed");
    }
    return name;
}

// The window label and document tag come from the call, not from its arguments; only the event and
// the handler number are read from those.
command_outcome listen(plugin_services& services, const plugin_call& call) {
    const std::string event = event_name(call);
    return json(services.events().listen(call.window_label, call.document, event,
                                         call.args.get<std::uint64_t>("handler")));
}

command_outcome unlisten(plugin_services& services, const plugin_call& call) {
    // The hub's answer is dropped: an unknown id gives the page the same null as a removed
    // listener.
    services.events().unlisten(event_name(call), call.args.get<std::uint64_t>("id"));
    return json(nullptr);
}

command_outcome emit(plugin_services& services, const plugin_call& call) {
    const std::string event = event_name(call);
    // The hub carries payloads as text, so the JSON value is written out again here.
    services.events().emit(event, to_json_text(call.args.get<json>("payload")));
    return json(nullptr);
}

command_outcome emit_to(plugin_services& services, const plugin_call& call) {
    const std::string event = event_name(call);
    const std::string target = call.args.get<std::string>("target");
    // A target without a matching listener is no error; nothing is delivered and the page still
    // gets null.
    services.events().emit(event, to_json_text(call.args.get<json>("payload")), target);
    return json(nullptr);
}

constexpr plugin_entry event_entries[] = {
    {"event.listen", listen},
    {"event.unlisten", unlisten},
    {"event.emit", emit},
    {"event.emit_to", emit_to},
};

}  // namespace

std::span<const plugin_entry> event_plugin_commands() { return event_entries; }

}  // namespace qmvacc
