#include "shell/hooks.h"

#include <iostream>

#include "commands/command_table.h"
#include "shell/frame/create_tray.h"
#include "shell/single_instance.h"

namespace qmvacc {

bool invoke_handler_shim(command_runtime& runtime, command_call& call) { return dispatch_app_command(runtime, call); }

std::optional<setup_error> on_app_setup(shell_app& app) {
    if (auto error = frame::create_tray(app.windows())) return setup_error{std::move(error->text)};
    return std::nullopt;
}

void on_second_instance(shell_app& app, std::vector<std::string> args, std::string cwd) {
    std::cout << second_instance_line(app.context().package.name, args, cwd) << '\n' << std::flush;

    const SingleInstancePayload payload{std::move(args), std::move(cwd)};
    string_output json_text;
    if (serialize_single_instance_payload(payload, json_text)) app.events().emit("single-instance", json_text.text);

    if (frame::window_handle* window = app.windows().find_window(app.context().config.window.label)) {
        (void)window->show();
    }
}

}  // namespace qmvacc
