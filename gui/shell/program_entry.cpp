#include "shell/program_entry.h"

#include <iostream>

#include "shell/context_thread.h"
#include "shell/web_assets.h"

namespace qmvacc {

void program_shell::create_default_builder() {
    setup_hook_ = nullptr;
    second_instance_ = nullptr;
    plugins_.clear();
}

void program_shell::set_setup_hook() { setup_hook_ = &on_app_setup; }

void program_shell::add_plugin(std::string_view name) {
    if (name == "single-instance") second_instance_ = &on_second_instance;
    plugins_.emplace_back(name);
}

// The router hands every call that no plugin owns to invoke_handler_shim;
// there is nothing else to choose.
void program_shell::set_command_handler() {}

std::optional<std::string> program_shell::initialise_plugin(std::string_view name) {
    // The other plugins' services come with the application itself.
    if (name != "single-instance" || second_instance_ == nullptr) return std::nullopt;
    return platform_.start_single_instance(
        [this](SingleInstancePayload start) { second_instance_(*app_, std::move(start.args), std::move(start.cwd)); },
        program_hand_over_limits);
}

std::optional<std::string> program_shell::build(app_context context) {
    context_.emplace(std::move(context));
    runtime_ = std::make_unique<command_runtime>();
    app_ = std::make_unique<shell_app>(*context_, platform_.windows(), *runtime_);
    for (const std::string& plugin : plugins_) {
        if (auto error = initialise_plugin(plugin)) return error;
    }
    return platform_.open_display();
}

void program_shell::run() {
    platform_.run(*app_, [this] {
        if (setup_hook_ == nullptr) return;
        if (auto error = setup_hook_(*app_)) {
            platform_.windows().stop_program("error while setting up the application: " + error->text);
        }
    });
}

int program_main(desktop_platform& platform) {
    program_shell shell(platform);
    system_thread_starter<app_context> threads;
    return frame::start_program<app_context>(
        shell, threads, [] { return std::optional<app_context>(context_thread_body(embedded_web_assets())); },
        std::cerr);
}

}  // namespace qmvacc
