#include "shell/plugin_services.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>

#include "command/dispatcher.h"

namespace qmvacc {
namespace {

const plugin_entry* find_entry(std::string_view command) {
    for (const auto table : {store_plugin_commands(), event_plugin_commands(), shell_plugin_commands(),
                             process_plugin_commands(), http_plugin_commands()}) {
        for (const auto& entry : table) {
            if (entry.name == command) return &entry;
        }
    }
    return nullptr;
}

asio::awaitable<void> run_task(plugin_task body, plugin_services& services, plugin_call call, answer_channel answer) {
    command_outcome outcome;
    try {
        outcome = co_await body(services, std::move(call));
    } catch (const std::exception& e) {
        outcome = command_error{e.what()};
    }
    deliver_outcome(answer, outcome);
}

}  // namespace

std::string not_available_text(std::string_view command) {
    return std::string(command) + " is not available in this build";
}

plugin_services::plugin_services(const app_context& context, frame::app_handle& windows, command_runtime& runtime)
    : context_(context), runtime_(runtime), events_(windows), stores_(std::string(context.config.identity.identifier)) {}

plugin_services::~plugin_services() {
    std::vector<sys::spawned_child> children;
    {
        std::lock_guard lock(children_mutex_);
        children.swap(children_);
    }
    // Destroying them waits for their watchers.
}

void plugin_services::keep(sys::spawned_child child) {
    std::lock_guard lock(children_mutex_);
    children_.push_back(std::move(child));
}

void plugin_services::call(std::string_view command, plugin_call call, answer_channel answer) {
    const plugin_entry* entry = find_entry(command);
    if (!entry) {
        deliver_outcome(answer, command_error{not_available_text(command)});
        return;
    }
    if (const auto* body = std::get_if<plugin_inline>(&entry->body)) {
        command_outcome outcome;
        try {
            outcome = (*body)(*this, call);
        } catch (const std::exception& e) {  // argument errors, store errors
            outcome = command_error{e.what()};
        }
        deliver_outcome(answer, outcome);
        return;
    }
    asio::co_spawn(runtime_.executor(),
                   run_task(std::get<plugin_task>(entry->body), *this, std::move(call), std::move(answer)),
                   asio::detached);
}

}  // namespace qmvacc
