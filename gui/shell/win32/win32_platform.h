// qmvacc's Windows platform for the program entry: the single instance over
// the per-user mutex and pipe, and the window "main" with its tray, whose
// WebView2 page talks to the shell. A program that cannot show its page (no
// WebView2Loader.dll beside it, no runtime installed) says so and stops
// rather than show an empty window.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/program_entry.h"
#include "shell/win32/instance_pipe.h"
#include "shell/win32/win32_window_layer.h"

namespace qmvacc::win32 {

class win32_platform final : public desktop_platform {
public:
    win32_platform();
    ~win32_platform() override;

    frame::app_handle& windows() override { return windows_; }
    std::optional<std::string> start_single_instance(std::function<void(SingleInstancePayload)> second_start) override;
    std::optional<std::string> open_display() override;
    void run(shell_app& app, const std::function<void()>& ready) override;

private:
    // The window's page; the failure's text when it cannot be begun.
    std::optional<std::string> show_page(shell_app& app);
    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    win32_app windows_;
    std::unique_ptr<instance_owner> instance_;
    std::function<void(SingleInstancePayload)> second_start_;
    HWND hand_over_window_ = nullptr;  // takes the later starts onto the event loop's thread
};

}  // namespace qmvacc::win32
