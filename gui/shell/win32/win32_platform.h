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
#include "system/windows/com_apartment.h"

namespace qmvacc::win32 {

class win32_platform final : public desktop_platform {
public:
    win32_platform();
    ~win32_platform() override;

    frame::app_handle& windows() override { return windows_; }
    std::optional<std::string> start_single_instance(std::function<void(SingleInstancePayload)> second_start,
                                                     hand_over_limits limits) override;
    std::optional<std::string> open_display() override;
    void run(shell_app& app, const std::function<void()>& ready) override;

private:
    // Enters the window thread's apartment; the failure's text when the
    // thread is in another one.
    std::optional<std::string> enter_window_apartment();
    // The window's page; the failure's text when it cannot be begun.
    std::optional<std::string> show_page(shell_app& app);
    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    // Left last, once the windows and their web view are gone.
    std::optional<sys::com_apartment> apartment_;
    win32_app windows_;
    std::unique_ptr<instance_owner> instance_;
    std::function<void(SingleInstancePayload)> second_start_;
    hand_over_limits limits_{};
    HWND hand_over_window_ = nullptr;  // takes the later starts onto the event loop's thread
};

// qmvacc.exe's whole run on the calling thread, its main one: the program
// entry over this platform. Its exit status.
int run_program();

}  // namespace qmvacc::win32
