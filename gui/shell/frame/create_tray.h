// The tray icon "tray" with its menu "显示", "隐藏", "退出", built through the
// shell's menu and tray facility.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/frame/app_ports.h"

namespace qmvacc::frame {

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

// Nothing on success, or the facility's first error after releasing what was
// made. A missing window icon stops the program.
std::optional<facility_error> create_tray(app_handle& app, tray_facility& tray);

}  // namespace qmvacc::frame
