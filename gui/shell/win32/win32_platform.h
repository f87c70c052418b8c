// qmvacc's Windows platform for the program entry: the single instance over
// the per-user mutex and pipe, and the window "main" with its tray. The
// window has no web view (no WebView2 host can be built here), so the page
// never runs and its calls never come.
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
    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    win32_app windows_;
    std::unique_ptr<instance_owner> instance_;
    std::function<void(SingleInstancePayload)> second_start_;
    HWND hand_over_window_ = nullptr;  // takes the later starts onto the event loop's thread
};

}  // namespace qmvacc::win32
