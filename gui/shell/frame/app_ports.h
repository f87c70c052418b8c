// The window layer as the whole program sees it: the application handle,
// its window "main" and its tray facility. The display-free shell core and
// the program's frame (start-up, close handling, tray) both ask for nothing
// else; each platform (GTK, Win32) implements these ports once. Each request
// made on the event loop's thread is carried out before it returns, so
// fakes can answer synchronously.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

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

// Pixels as the shell holds them, four bytes a pixel; the bytes are built
// into the program and shared, never copied here.
struct rgba_image {
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct facility_error {
    std::string text;
};

using native_id = std::uint32_t;

struct tray_settings {
    std::string id;
    rgba_image image;
    native_id menu = 0;
    // Both handlers are the program's own (tray_menu_commands, tray_icon_click);
    // the facility routes menu events and this icon's events to them.
};

// The native menus and the tray icon.
class tray_facility {
public:
    virtual ~tray_facility() = default;
    virtual std::variant<native_id, facility_error> create_menu_item(std::string_view id, std::string_view text,
                                                                     bool enabled) = 0;
    virtual std::variant<native_id, facility_error> create_menu(std::span<const native_id> items) = 0;
    virtual std::optional<rgba_image> default_window_icon() = 0;
    // An image the facility refuses leaves the icon without one; not an error.
    virtual std::optional<facility_error> build_tray(const tray_settings& settings) = 0;
    // Drops the program's handle; a built tray keeps its menu and items.
    virtual void release(native_id handle) = 0;
};

class app_handle {
public:
    virtual ~app_handle() = default;
    // The window of that label, owned by the application; null when there is none.
    virtual window_handle* find_window(std::string_view label) = 0;
    virtual tray_facility& tray() = 0;
    // Ends the program with the run time's fatal report (exit status 101). A
    // real application does not return from it; callers return right after.
    virtual void stop_program(std::string_view report) = 0;
    // Runs the page's listener `handler`, registered by the document tagged
    // `document`, in the window `label` with the event and its JSON payload;
    // a document with another tag takes nothing of it. Called from any
    // thread: the window layer carries it over to its own.
    virtual void deliver_event(std::string_view label, std::string_view document, std::uint64_t handler,
                               std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace qmvacc::frame
