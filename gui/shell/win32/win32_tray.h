// The tray over Shell_NotifyIconW: an icon "tray" with a pop-up menu, owned
// by a hidden window of its own that receives the icon's mouse messages, the
// menu's commands and the shell's "TaskbarCreated", on which the icon is
// added again (Explorer restarted). The icon is removed when the tray ends.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <ostream>
#include <string>
#include <vector>

#include "shell/frame/app_ports.h"
#include "shell/win32/object_window.h"
#include "shell/win32/win32_icon.h"

namespace qmvacc::win32 {

// The message the icon's mouse actions arrive as (lParam: the mouse message).
inline constexpr UINT tray_callback_message = WM_APP + 1;
// The command ids of the menu's items, in the order they were made.
inline constexpr UINT first_menu_command = 1;

class win32_tray final : public frame::tray_facility {
public:
    // `out` takes the menu commands' standard-output line.
    win32_tray(frame::app_handle& app, frame::rgba_image window_icon, std::ostream& out);
    ~win32_tray() override;
    win32_tray(const win32_tray&) = delete;
    win32_tray& operator=(const win32_tray&) = delete;

    std::variant<frame::native_id, frame::facility_error> create_menu_item(std::string_view id, std::string_view text,
                                                                           bool enabled) override;
    std::variant<frame::native_id, frame::facility_error> create_menu(std::span<const frame::native_id> items) override;
    std::optional<frame::rgba_image> default_window_icon() override;
    std::optional<frame::facility_error> build_tray(const frame::tray_settings& settings) override;
    void release(frame::native_id handle) override;

    // The hidden window and the menu, once the tray is built.
    HWND message_window() const { return hwnd_; }
    HMENU menu() const { return tray_menu_; }
    // The identity the shell knows the icon by.
    NOTIFYICONDATAW icon_identity() const;
    // Takes the icon out of the notification area, where it would otherwise
    // stay after the process has ended until the pointer passes over it.
    void remove_icon();

private:
    friend LRESULT CALLBACK object_window_procedure<win32_tray>(HWND, UINT, WPARAM, LPARAM);
    LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);
    void add_icon();
    void on_icon_message(UINT mouse_message);
    void open_menu();

    struct item {
        std::string id;
        std::string text;
        bool enabled;
    };
    struct made_menu {
        HMENU handle;  // null once the tray owns it or it is released
    };

    frame::app_handle& app_;
    frame::rgba_image window_icon_;
    std::ostream& out_;
    // Item handles are 1, 2, ...; menu handles start at menu_handle_base.
    static constexpr frame::native_id menu_handle_base = 0x10000;
    std::vector<item> items_;  // a command id less first_menu_command is the index
    std::vector<made_menu> menus_;
    HMENU tray_menu_ = nullptr;
    unique_icon icon_;
    HWND hwnd_ = nullptr;
    UINT taskbar_created_ = 0;
};

}  // namespace qmvacc::win32
