/*
 * Builds the tray from the bottom up: the menu items, the menu that holds them, then the icon.
 * Each handle goes into a holder as soon as it exists, so an early return releases what was made
 * so far, and success releases the handles too, since a built tray keeps its menu and items.
 */
#include "shell/frame/create_tray.h"

#include <array>
#include <vector>

namespace qmvacc::frame {
namespace {

struct menu_entry {
    std::string_view id;
    std::string_view text;
};
constexpr std::array<menu_entry, 3> menu_entries{{{"show", "显示"}, {"hide", "隐藏"}, {"quit", "退出"}}};

// Releases every handle it holds when it goes out of scope.
class held_handles {
public:
    explicit held_handles(tray_facility& tray) : tray_(tray) {}
    // Not copyable, because a copy would release the same handles a second time.
    held_handles(const held_handles&) = delete;
    held_handles& operator=(const held_handles&) = delete;
    ~held_handles() {
        for (native_id handle : handles_) tray_.release(handle);
    }
    void add(native_id handle) { handles_.push_back(handle); }
    std::span<const native_id> all() const { return handles_; }

private:
    tray_facility& tray_;
    std::vector<native_id> handles_;
};

}  // namespace

std::optional<facility_error> create_tray(app_handle& app) {
    tray_facility& tray = app.tray();
    held_handles items(tray);
    for (const menu_entry& entry : menu_entries) {
        auto item = tray.create_menu_item(entry.id, entry.text, true);
        if (auto* error = std::get_if<facility_error>(&item)) return std::move(*error);
        items.add(std::get<native_id>(item));
    }
    // Declared after items, so it is destroyed first: the menu is released before its items.
    held_handles menu(tray);
    auto made = tray.create_menu(items.all());
    if (auto* error = std::get_if<facility_error>(&made)) return std::move(*error);
    menu.add(std::get<native_id>(made));

    std::optional<rgba_image> icon = tray.default_window_icon();
    if (!icon) {
        app.stop_program("internal error: the application has no default window icon");
        // Reached only where stop_program returns, as a fake's does; the empty result then reads
        // as success.
        return std::nullopt;
    }
    tray_settings settings{.id = "tray", .image = *icon, .menu = std::get<native_id>(made)};
    return tray.build_tray(settings);
}

}  // namespace qmvacc::frame
