// The window "main" with its web view and the tray, over GTK 3 and
// WebKitGTK 4.1, driving the program's frame (close-to-hide, tray menu and
// click). Everything here runs on the GTK main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/frame/app_ports.h"
#include "shell/frame/create_tray.h"
#include "shell/frame/window_look.h"
#include "shell/gtk/page_scheme.h"
#include "shell/page/page_files.h"

namespace qmvacc::gtk {

struct window_settings : frame::window_look {
    window_settings() = default;
    explicit window_settings(frame::window_look look) : frame::window_look(std::move(look)) {}

    std::string start_path = "/index.html";
    // The content-security policy sent with every file of the page.
    std::string content_security_policy;
    // The page's files by path ("/index.html"); nothing when there is no such file.
    std::function<std::optional<page_file>(std::string_view path)> files;
    // Called with the new web view before its page loads.
    std::function<void(WebKitWebView*)> prepare_view;
};

class gtk_window;
class gtk_tray;

class gtk_app final : public frame::app_handle {
public:
    gtk_app();
    ~gtk_app() override;
    gtk_app(const gtk_app&) = delete;
    gtk_app& operator=(const gtk_app&) = delete;

    // Makes the window and loads its page; the window shows at once.
    void create_window(window_settings settings);
    frame::window_handle* find_window(std::string_view label) override;
    // The tray facility; its default icon is the window's.
    frame::tray_facility& tray() override;
    void stop_program(std::string_view report) override;
    void deliver_event(std::string_view label, std::string_view document, std::uint64_t handler,
                       std::string_view event, std::string_view payload_json) override;

    // Evaluates the script in the window `label` on the GTK main loop; from
    // any thread. Dropped when there is no such window by then.
    void post_script(std::string label, std::string script);

    gtk_window* window() { return window_.get(); }

private:
    std::unique_ptr<gtk_window> window_;
    std::unique_ptr<gtk_tray> tray_;
};

class gtk_window final : public frame::window_handle {
public:
    gtk_window(gtk_app& app, window_settings settings);
    ~gtk_window() override;
    bool show() override;
    bool hide() override;
    bool set_focus() override;
    std::optional<bool> is_visible() override;
    bool eval_script(std::string_view script) override;

    GtkWindow* native() const { return window_; }
    WebKitWebView* view() const { return view_; }
    const window_settings& settings() const { return settings_; }
    gtk_app& app() { return app_; }

private:
    gtk_app& app_;
    window_settings settings_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

// The tray over GtkStatusIcon (it reports left clicks; AppIndicator does not,
// and GTK 3 has no other), deprecated as it is.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
class gtk_tray final : public frame::tray_facility {
public:
    explicit gtk_tray(gtk_app& app, frame::rgba_image icon) : app_(app), icon_(icon) {}
    ~gtk_tray() override;
    std::variant<frame::native_id, frame::facility_error> create_menu_item(std::string_view id, std::string_view text,
                                                                           bool enabled) override;
    std::variant<frame::native_id, frame::facility_error> create_menu(std::span<const frame::native_id> items) override;
    std::optional<frame::rgba_image> default_window_icon() override;
    std::optional<frame::facility_error> build_tray(const frame::tray_settings& settings) override;
    void release(frame::native_id handle) override;

private:
    GObject* object(frame::native_id handle) const;
    static gboolean on_icon_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer data);

    struct click_target {
        gtk_app* app;
        GtkMenu* menu;
        std::string tray_id;
    };

    gtk_app& app_;
    frame::rgba_image icon_;
    click_target clicks_{&app_, nullptr, {}};
    std::vector<GObject*> objects_;  // index + 1 is the handle; null once released
    GtkStatusIcon* status_icon_ = nullptr;
    GtkMenu* menu_ = nullptr;
};
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace qmvacc::gtk
