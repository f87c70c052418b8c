// The plugin commands the page uses, behind the router: the key-value
// stores, running the scoped programs, the process exit and the events.
// Every other allowed plugin command answers that it is not available.
#pragma once

#include <asio/awaitable.hpp>

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/command_args.h"
#include "command/command_call.h"
#include "command/command_outcome.h"
#include "command/command_runtime.h"
#include "shell/app_context.h"
#include "shell/event_hub.h"
#include "shell/settings_store.h"
#include "system/child_process.h"

namespace qmvacc {

// One allowed plugin command call, its permission already granted.
struct plugin_call {
    command_args args;
    std::string window_label;
    std::string document;  // the calling document's tag
    int scope = 0;  // the entry's command scope, 0 for none
};

class plugin_services;

using plugin_inline = command_outcome (*)(plugin_services& services, const plugin_call& call);
using plugin_task = asio::awaitable<command_outcome> (*)(plugin_services& services, plugin_call call);

struct plugin_entry {
    std::string_view name;
    std::variant<plugin_inline, plugin_task> body;
};

// The commands of each plugin the page uses (beside their services).
std::span<const plugin_entry> store_plugin_commands();
std::span<const plugin_entry> event_plugin_commands();
std::span<const plugin_entry> shell_plugin_commands();
std::span<const plugin_entry> process_plugin_commands();
std::span<const plugin_entry> http_plugin_commands();

// "{command} is not available in this build".
std::string not_available_text(std::string_view command);

class plugin_services {
public:
    plugin_services(const app_context& context, frame::app_handle& windows, command_runtime& runtime);
    // Waits for the end of every spawned child still running.
    ~plugin_services();
    plugin_services(const plugin_services&) = delete;
    plugin_services& operator=(const plugin_services&) = delete;

    // Runs the command and has its one answer delivered.
    void call(std::string_view command, plugin_call call, answer_channel answer);

    const app_context& context() const { return context_; }
    command_runtime& runtime() { return runtime_; }
    event_hub& events() { return events_; }
    settings_stores& stores() { return stores_; }
    // Keeps a spawned child's watcher until the services end.
    void keep(sys::spawned_child child);

private:
    const app_context& context_;
    command_runtime& runtime_;
    event_hub events_;
    settings_stores stores_;
    std::mutex children_mutex_;
    std::vector<sys::spawned_child> children_;
};

}  // namespace qmvacc
