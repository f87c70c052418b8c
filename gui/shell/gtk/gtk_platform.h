// qmvacc's Linux platform for the program entry: the single instance over a
// per-user Unix socket (elected before the display opens), GTK 3 for the
// display, and the window "main" whose WebKitGTK view shows the embedded
// page through the custom scheme and talks to the shell over the bridge.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/gtk_window_layer.h"
#include "shell/gtk/instance_socket.h"
#include "shell/gtk/page_bridge.h"
#include "shell/program_entry.h"

namespace qmvacc::gtk {

class gtk_platform final : public desktop_platform {
public:
    // This start's argument list, as the hand-over sends it.
    explicit gtk_platform(std::vector<std::string> args) : args_(std::move(args)) {}

    frame::app_handle& windows() override { return windows_; }
    std::optional<std::string> start_single_instance(std::function<void(SingleInstancePayload)> second_start,
                                                     hand_over_limits limits) override;
    std::optional<std::string> open_display() override;
    void run(shell_app& app, const std::function<void()>& ready) override;

private:
    std::vector<std::string> args_;
    gtk_app windows_;
    std::unique_ptr<instance_listener> listener_;
    std::function<void(SingleInstancePayload)> second_start_;
    hand_over_limits limits_{};
    std::unique_ptr<page_bridge> bridge_;
};

// This start's argument list and working folder as Unicode text: bytes that
// are not UTF-8 become U+FFFD; a folder that cannot be read or is not UTF-8
// is sent empty.
SingleInstancePayload this_start(const std::vector<std::string>& args);

}  // namespace qmvacc::gtk
