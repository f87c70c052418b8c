// http.fetch: the address is checked against the command's scope; the page
// makes its requests through the program's own commands, so fetching itself
// is not built.
#include "shell/plugin_services.h"

namespace qmvacc {
namespace {

command_outcome fetch(plugin_services&, const plugin_call& call) {
    const std::string url = call.args.get<std::string>("url");
    const command_scope* scope = find_command_scope(call.scope);
    if (!scope || !url_in_scope(*scope, url)) return command_error{"url not allowed on the configured scope: " + url};
    return command_error{not_available_text("http.fetch")};
}

constexpr plugin_entry http_entries[] = {
    {"http.fetch", fetch},
};

}  // namespace

std::span<const plugin_entry> http_plugin_commands() { return http_entries; }

}  // namespace qmvacc
