#include "shell/permissions.h"

#include <algorithm>
#include <array>

#include "shell/command_scopes.h"
#include "shell/pattern_match.h"

namespace qmvacc {
namespace {

constexpr std::array<std::string_view, 16> plugins = {
    "app", "dialog", "event", "http", "image", "menu",  "notification", "os",
    "path", "process", "resources", "shell", "store", "tray", "webview", "window",
};

constexpr allowed_command permitted_commands[] = {
    // application: queries and listeners (8)
    {"app.name"}, {"app.identifier"}, {"app.version"}, {"app.bundle_type"}, {"app.shell_version"},
    {"app.supports_multiple_windows"}, {"app.register_listener"}, {"app.remove_listener"},
    // dialog (3)
    {"dialog.message"}, {"dialog.open"}, {"dialog.save"},
    // event (4)
    {"event.emit"}, {"event.emit_to"}, {"event.listen"}, {"event.unlisten"},
    // HTTP fetch (5), each under a scope of its own
    {"http.fetch", scope_fetch}, {"http.fetch_send", scope_fetch_send}, {"http.fetch_read_body", scope_fetch_read_body},
    {"http.fetch_cancel", scope_fetch_cancel}, {"http.fetch_cancel_body", scope_fetch_cancel_body},
    // image (5)
    {"image.from_bytes"}, {"image.from_path"}, {"image.from_pixels"}, {"image.rgba"}, {"image.size"},
    // menu: the whole set (22)
    {"menu.new"}, {"menu.new_item"}, {"menu.append"}, {"menu.prepend"}, {"menu.insert"}, {"menu.remove"},
    {"menu.remove_at"}, {"menu.items"}, {"menu.get"}, {"menu.popup"}, {"menu.create_default"},
    {"menu.set_as_app_menu"}, {"menu.set_as_window_menu"}, {"menu.set_as_help_menu"}, {"menu.text"},
    {"menu.set_text"}, {"menu.is_enabled"}, {"menu.set_enabled"}, {"menu.is_checked"}, {"menu.set_checked"},
    {"menu.set_accelerator"}, {"menu.set_icon"},
    // notification: the whole set (16)
    {"notification.is_permission_granted"}, {"notification.request_permission"}, {"notification.permission_state"},
    {"notification.notify"}, {"notification.batch"}, {"notification.create_channel"},
    {"notification.delete_channel"}, {"notification.list_channels"}, {"notification.get_pending"},
    {"notification.cancel"}, {"notification.cancel_all"}, {"notification.get_active"},
    {"notification.remove_active"}, {"notification.register_action_types"}, {"notification.register_listener"},
    {"notification.remove_listener"},
    // OS information (7)
    {"os.arch"}, {"os.exe_extension"}, {"os.family"}, {"os.locale"}, {"os.os_type"}, {"os.platform"},
    {"os.version"},
    // path (8)
    {"path.basename"}, {"path.dirname"}, {"path.extname"}, {"path.is_absolute"}, {"path.join"},
    {"path.normalize"}, {"path.resolve"}, {"path.resolve_directory"},
    // process (2)
    {"process.exit"}, {"process.restart"},
    // resources (1)
    {"resources.close"},
    // shell (3): execute and spawn under the program scopes; no kill, no writing to a child
    {"shell.execute", scope_execute}, {"shell.spawn", scope_spawn}, {"shell.open"},
    // key-value store: the whole set (14)
    {"store.load"}, {"store.get_store"}, {"store.get"}, {"store.set"}, {"store.has"}, {"store.delete"},
    {"store.keys"}, {"store.values"}, {"store.entries"}, {"store.length"}, {"store.clear"}, {"store.reset"},
    {"store.reload"}, {"store.save"},
    // tray (12)
    {"tray.new"}, {"tray.get_by_id"}, {"tray.remove_by_id"}, {"tray.set_icon"}, {"tray.set_icon_as_template"},
    {"tray.set_menu"}, {"tray.set_title"}, {"tray.set_tooltip"}, {"tray.set_visible"}, {"tray.set_temp_dir_path"},
    {"tray.set_show_menu_on_left_click"}, {"tray.show_menu_on_left_click"},
    // web view (4)
    {"webview.list"}, {"webview.position"}, {"webview.size"}, {"webview.toggle_devtools"},
    // window: read-only queries and the maximise toggle (28); nothing that
    // moves, resizes, shows, hides, closes or focuses a window
    {"window.list"}, {"window.scale_factor"}, {"window.inner_position"}, {"window.outer_position"},
    {"window.inner_size"}, {"window.outer_size"}, {"window.is_fullscreen"}, {"window.is_minimized"},
    {"window.is_maximized"}, {"window.is_focused"}, {"window.is_decorated"}, {"window.is_resizable"},
    {"window.is_maximizable"}, {"window.is_minimizable"}, {"window.is_closable"}, {"window.is_visible"},
    {"window.is_enabled"}, {"window.is_always_on_top"}, {"window.is_always_on_bottom"},
    {"window.is_on_all_workspaces"}, {"window.title"}, {"window.current_monitor"}, {"window.primary_monitor"},
    {"window.monitor_from_point"}, {"window.available_monitors"}, {"window.cursor_position"}, {"window.theme"},
    {"window.toggle_maximize"},
};

}  // namespace

std::span<const std::string_view> shell_plugins() { return plugins; }
std::span<const allowed_command> allowed_commands() { return permitted_commands; }

permission_set resolve_permissions(std::string_view window_pattern) {
    permission_set set;
    set.entries.reserve(std::size(permitted_commands));
    for (const auto& c : permitted_commands) {
        set.entries.push_back({std::string(c.name), std::string(window_pattern), true, c.scope});
    }
    return set;
}

bool is_plugin_command(std::string_view name) {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    return std::find(plugins.begin(), plugins.end(), name.substr(0, dot)) != plugins.end();
}

permission_decision check_permission(const permission_set& set, std::string_view command,
                                     std::string_view window_label, call_origin origin) {
    if (!is_plugin_command(command)) return {permission_verdict::not_plugin_command};
    const auto entry = std::find_if(set.entries.begin(), set.entries.end(),
                                    [&](const permission_entry& e) { return e.command == command; });
    if (entry == set.entries.end()) return {permission_verdict::not_allowed};
    if (entry->own_content_only && origin != call_origin::own_content) return {permission_verdict::outside_content};
    if (!pattern_matches(entry->window_pattern, window_label)) return {permission_verdict::other_window};
    return {permission_verdict::allowed, entry->scope};
}

std::string permission_refusal_text(permission_verdict verdict, std::string_view command,
                                    std::string_view window_label) {
    const std::string name(command);
    switch (verdict) {
        case permission_verdict::outside_content: return name + " not allowed for content from outside the program";
        case permission_verdict::other_window: return name + " not allowed on window " + std::string(window_label);
        case permission_verdict::allowed:
        case permission_verdict::not_plugin_command:
        case permission_verdict::not_allowed: break;
    }
    return name + " not allowed by the permission set";
}

}  // namespace qmvacc
