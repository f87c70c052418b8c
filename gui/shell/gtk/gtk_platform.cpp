/*
 * Connects the shell to GTK: the single-instance start, the display check, then the window and its
 * event loop. start_single_instance returns an error text, ends the process or stores the listener
 * with its callback. run() later serves that listener, once the bridge and the window exist.
 */
#include "shell/gtk/gtk_platform.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/page/page_files.h"
#include "shell/window_look.h"

namespace qmvacc::gtk {

// Invalid UTF-8 in an argument is replaced, while a folder name that is not valid UTF-8 is left
// out whole.
SingleInstancePayload this_start(const std::vector<std::string>& args) {
    SingleInstancePayload start;
    for (const std::string& arg : args) {
        char* valid = g_utf8_make_valid(arg.data(), static_cast<gssize>(arg.size()));
        start.args.emplace_back(valid);
        g_free(valid);
    }
    // Given a null buffer, getcwd allocates the result itself, hence the free below.
    if (char* folder = ::getcwd(nullptr, 0)) {
        if (g_utf8_validate(folder, -1, nullptr)) start.cwd = folder;
        std::free(folder);
    }
    return start;
}

std::optional<std::string> gtk_platform::start_single_instance(std::function<void(SingleInstancePayload)> second_start,
                                                              hand_over_limits limits) {
    const std::optional<std::string> path = instance_socket_path();
    if (!path) return "no private folder for the instance socket";
    election elected = elect_instance(*path, this_start(args_));
    if (auto* error = std::get_if<election_error>(&elected)) return error->text;
    if (std::holds_alternative<handed_over>(elected)) {
        // The running instance has dealt with this start: nothing of ours exists yet.
        std::fflush(nullptr);
        std::exit(0);
    }
    listener_ = std::move(std::get<std::unique_ptr<instance_listener>>(elected));
    // Kept for run(), as nothing is served yet.
    second_start_ = std::move(second_start);
    limits_ = limits;
    return std::nullopt;
}

std::optional<std::string> gtk_platform::open_display() {
    // Unlike gtk_init, this reports a missing display instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";
    return std::nullopt;
}

void gtk_platform::run(shell_app& app, const std::function<void()>& ready) {
    const app_context& context = app.context();
    const window_config& config = context.config.window;
    bridge_ = std::make_unique<page_bridge>([&app](page_call call) { app.route(std::move(call)); },
                                            std::string(config.label));

    window_settings settings{configured_window_look(context)};
    settings.start_path = "/" + std::string(config.content);
    settings.content_security_policy = context.config.security.content_security_policy;
    settings.files = [&context](std::string_view path) { return read_page_file(context.assets, path); };
    // Uses bridge_, which must therefore be set before the window is created.
    settings.prepare_view = [this](WebKitWebView* view) { bridge_->attach(view); };
    windows_.create_window(std::move(settings));

    if (listener_) listener_->serve(second_start_, limits_);
    // Called before gtk_main(), which blocks until the loop is quit.
    ready();
    gtk_main();
}

}  // namespace qmvacc::gtk
