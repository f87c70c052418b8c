// What the program's frame (start-up, close handling, tray) asks of the
// desktop shell's window layer. Each request made on the event loop's thread
// is carried out before it returns, so fakes can answer synchronously.
#pragma once

#include <optional>
#include <string_view>

namespace qmvacc::frame {

inline constexpr std::string_view main_window_label = "main";

class window_handle {
public:
    virtual ~window_handle() = default;
    virtual bool show() = 0;
    virtual bool hide() = 0;
    virtual bool set_focus() = 0;
    // Nothing when the window layer cannot answer.
    virtual std::optional<bool> is_visible() = 0;
    // Hands the script to the page; true when the hand-over worked. The page
    // runs it on its own schedule.
    virtual bool eval_script(std::string_view script) = 0;
};

class app_handle {
public:
    virtual ~app_handle() = default;
    // The window of that label, owned by the application; null when there is none.
    virtual window_handle* find_window(std::string_view label) = 0;
    // Ends the program with the run time's fatal report (exit status 101). A
    // real application does not return from it; callers return right after.
    virtual void stop_program(std::string_view report) = 0;
};

}  // namespace qmvacc::frame
