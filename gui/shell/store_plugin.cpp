// store.load {path} -> id; store.get {rid, key} -> [value, found];
// store.set {rid, key, value}; store.save {rid}.
#include "shell/plugin_services.h"

namespace qmvacc {
namespace {

command_outcome load(plugin_services& services, const plugin_call& call) {
    return json(services.stores().load(call.args.get<std::string>("path")));
}

command_outcome get(plugin_services& services, const plugin_call& call) {
    // The flag travels beside the value, so the page can tell a stored null from a key that is not
    // there.
    auto [value, found] =
        services.stores().get(call.args.get<std::uint64_t>("rid"), call.args.get<std::string>("key"));
    return json::array({std::move(value), found});
}

command_outcome set(plugin_services& services, const plugin_call& call) {
    // The value is taken as JSON, so a page may store an object or a list as well as plain text.
    services.stores().set(call.args.get<std::uint64_t>("rid"), call.args.get<std::string>("key"),
                          call.args.get<json>("value"));
    // There is no result to report, so the answer is a JSON null.
    return json(nullptr);
}

command_outcome save(plugin_services& services, const plugin_call& call) {
    services.stores().save(call.args.get<std::uint64_t>("rid"));
    return json(nullptr);
}

// Pairs each command name with its handler. The array has static storage, so the span handed out
// below stays valid for the whole run.
constexpr plugin_entry store_entries[] = {
    {"store.load", load},
    {"store.get", get},
    {"store.set", set},
    {"store.save", save},
};

}  // namespace

std::span<const plugin_entry> store_plugin_commands() { return store_entries; }

}  // namespace qmvacc
