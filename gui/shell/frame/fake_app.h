// A window layer that records every request, for the frame's tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/frame/app_ports.h"

namespace qmvacc::frame::testing {

// Each request is logged before its outcome is decided, so tests see failed requests as well. With
// fail_requests set, show and hide return false and leave visible as it was.
class fake_window final : public window_handle {
public:
    explicit fake_window(std::vector<std::string>& log) : log_(log) {}
    bool show() override {
        log_.push_back("show");
        if (!fail_requests) visible = true;
        return !fail_requests;
    }
    bool hide() override {
        log_.push_back("hide");
        if (!fail_requests) visible = false;
        return !fail_requests;
    }
    bool set_focus() override {
        log_.push_back("focus");
        return !fail_requests;
    }
    // Answers from visible even when fail_requests is set; only visibility_unknown makes it give
    // nothing.
    std::optional<bool> is_visible() override {
        log_.push_back("visible?");
        if (visibility_unknown) return std::nullopt;
        return visible;
    }
    bool eval_script(std::string_view script) override {
        log_.push_back("eval " + std::string(script));
        return !fail_requests;
    }

    bool visible = true;
    bool visibility_unknown = false;
    bool fail_requests = false;

private:
    std::vector<std::string>& log_;
};

// The window writes to the same log as the application, so one list shows the order of requests
// across both.
class fake_app final : public app_handle {
public:
    window_handle* find_window(std::string_view label) override {
        // The lookup is logged even when it finds nothing, as with has_main false or another
        // label.
        log.push_back("find " + std::string(label));
        return has_main && label == main_window_label ? &main : nullptr;
    }
    // tray_port must be set before this is called, since it is null at first.
    tray_facility& tray() override { return *tray_port; }
    void stop_program(std::string_view report) override { log.push_back("stop " + std::string(report)); }
    void deliver_event(std::string_view label, std::string_view document, std::uint64_t handler, std::string_view event,
                       std::string_view) override {
        // The payload is left out. Event "tick" for handler 7 of document "d1" logs "deliver tick
        // to main d1 7".
        log.push_back("deliver " + std::string(event) + " to " + std::string(label) + " " + std::string(document) + " " +
                      std::to_string(handler));
    }

    std::vector<std::string> log;
    // Declared after log, which it holds by reference.
    fake_window main{log};
    bool has_main = true;
    tray_facility* tray_port = nullptr;  // set by the tests that build a tray
};

}  // namespace qmvacc::frame::testing
