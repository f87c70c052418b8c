// The program's entry, the same on every platform: the shell assembled with
// the set-up hook, the eight plugins and the command handler, the context
// made on its own thread, the build (the single-instance hand-over last, then
// the display), and the event loop. A platform gives only its window layer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_runtime.h"
#include "shell/app_context.h"
#include "shell/frame/app_ports.h"
#include "shell/frame/program_start.h"
#include "shell/hand_over_wire.h"
#include "shell/hooks.h"
#include "shell/shell_app.h"
#include "shell/single_instance.h"

namespace qmvacc {

// What a platform's window layer does for the program entry.
class desktop_platform {
public:
    virtual ~desktop_platform() = default;
    virtual frame::app_handle& windows() = 0;
    // The single-instance plugin's start. In a second start of the program it
    // hands this start's argument list and working folder to the running
    // instance and ends the process with status 0. In the first it goes on
    // listening, within `limits`: the event loop calls `second_start` on its
    // own thread for each later start, after which that start may end. The
    // error's text when neither works.
    virtual std::optional<std::string> start_single_instance(
        std::function<void(SingleInstancePayload)> second_start, hand_over_limits limits) = 0;
    // Opens the display; the error's text when it cannot be opened.
    virtual std::optional<std::string> open_display() = 0;
    // When the event loop is ready: makes the window "main" of the
    // configuration, whose page calls go to `app`, calls `ready`, then runs
    // the loop. Returns only in tests.
    virtual void run(shell_app& app, const std::function<void()>& ready) = 0;
};

// The shell as the program entry assembles it over one platform.
class program_shell final : public frame::shell_assembly<app_context> {
public:
    explicit program_shell(desktop_platform& platform) : platform_(platform) {}
    void create_default_builder() override;
    void set_setup_hook() override;
    void add_plugin(std::string_view name) override;
    void set_command_handler() override;
    // Makes the application, then initialises the plugins in their order
    // (the first error ends the build) and opens the display.
    std::optional<std::string> build(app_context context) override;
    void run() override;

private:
    std::optional<std::string> initialise_plugin(std::string_view name);

    desktop_platform& platform_;
    std::optional<setup_error> (*setup_hook_)(shell_app&) = nullptr;
    void (*second_instance_)(shell_app&, std::vector<std::string>, std::string) = nullptr;
    std::vector<std::string> plugins_;
    std::optional<app_context> context_;
    std::unique_ptr<command_runtime> runtime_;
    std::unique_ptr<shell_app> app_;
};

// The whole start-up; the exit status of a fatal stop (101), after its
// report on standard error. A real event loop never gives control back.
int program_main(desktop_platform& platform);

}  // namespace qmvacc
