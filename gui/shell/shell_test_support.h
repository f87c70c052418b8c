// Test helpers: a window layer that records what the shell asks of it, page
// calls answered through a future, and a fresh folder per test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "command/json_value.h"
#include "shell/frame/app_ports.h"
#include "shell/shell_app.h"
#include "testing/powershell_tree.h"  // utf8_path

namespace qmvacc {

// The window layer's ports, recording what the shell asks of them: a tray
// facility whose build answers `tray_error`, and the window "main" while
// `has_main_window`.
class recording_window_port final : public frame::app_handle, frame::tray_facility, frame::window_handle {
public:
    struct delivery {
        std::string label;
        std::string document;
        std::uint64_t handler;
        std::string event;
        std::string payload;
    };

    std::optional<std::string> tray_error;  // what building the tray answers
    bool has_main_window = true;

    frame::window_handle* find_window(std::string_view label) override;
    frame::tray_facility& tray() override { return *this; }
    void stop_program(std::string_view report) override;
    void deliver_event(std::string_view label, std::string_view document, std::uint64_t handler,
                       std::string_view event, std::string_view payload_json) override;

    // Waits (at most 20 s) until `count` events have been delivered.
    std::vector<delivery> wait_for_deliveries(std::size_t count);
    // "tray", "show main", "event single-instance", ... in the order asked.
    std::vector<std::string> steps();

private:
    std::variant<frame::native_id, frame::facility_error> create_menu_item(std::string_view, std::string_view,
                                                                           bool) override {
        return frame::native_id{1};
    }
    std::variant<frame::native_id, frame::facility_error> create_menu(std::span<const frame::native_id>) override {
        return frame::native_id{2};
    }
    std::optional<frame::rgba_image> default_window_icon() override;
    std::optional<frame::facility_error> build_tray(const frame::tray_settings& settings) override;
    void release(frame::native_id) override {}

    bool show() override;
    bool hide() override { return step("hide main"); }
    bool set_focus() override { return step("focus main"); }
    std::optional<bool> is_visible() override { return true; }
    bool eval_script(std::string_view script) override { return step("eval " + std::string(script)); }
    bool step(std::string text);

    std::mutex mutex_;
    std::condition_variable delivered_;
    std::vector<delivery> deliveries_;
    std::vector<std::string> steps_;
};

struct page_answer {
    answer_kind kind = answer_kind::error;
    json value;
};

// Routes one call from the window "main" (own content, of the document
// tagged "d1", unless told) and waits up to 20 s for its answer.
page_answer call_page(shell_app& app, std::string command, json args, std::string window = "main",
                      call_origin origin = call_origin::own_content, std::string document = "d1");

// Side programs run from the program's own folder, yet no build folder holds
// a stand-in under a deliverable's name. So a test that starts them runs
// again, alone, in a copy of this test program inside a scratch folder that
// holds the stand-in under each side program's name. Returns true in that copy
// (the test goes on) and false in the original, once the copy's result has
// been checked (the test ends there).
bool running_beside_side_programs();

// A new empty folder under the system's temporary folder, removed at the end.
class scratch_folder {
public:
    scratch_folder();
    ~scratch_folder();
    const std::filesystem::path& path() const { return path_; }
    std::string utf8() const;

private:
    std::filesystem::path path_;
};

}  // namespace qmvacc
