#include "shell/gtk/gtk_window_layer.h"

#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "shell/frame/run_event.h"
#include "shell/page/page_messages.h"
#include "shell/frame/tray_icon_click.h"
#include "shell/frame/tray_menu_commands.h"

namespace qmvacc::gtk {
namespace {

constexpr const char* item_id_key = "pelorin-item-id";

GdkPixbuf* pixbuf_of(const frame::rgba_image& image) {
    const std::size_t expected = std::size_t(image.width) * image.height * 4;
    if (image.width == 0 || image.height == 0 || image.pixels.size() != expected) return nullptr;
    // The pixels are built into the program and outlive the pixbuf.
    return gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                    static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr,
                                    nullptr);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
    auto* window = static_cast<gtk_window*>(data);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    std::optional<page_file> file = window->settings().files ? window->settings().files(path) : std::nullopt;
    if (!file) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %.*s",
                                    static_cast<int>(path.size()), path.data());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = file->bytes.size();
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(file->bytes.data(), size), size, g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, file->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                window->settings().content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The page may only move within its own files; links elsewhere go nowhere.
gboolean limit_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_page(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

class close_answer final : public frame::close_request {
public:
    void prevent_close() override { prevented = true; }
    bool prevented = false;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<gtk_window*>(data);
    close_answer answer;
    frame::run_event event;
    event.kind = frame::run_event_kind::window_event;
    event.label = window->settings().label;
    event.window_kind = frame::window_event_kind::close_requested;
    event.answer = &answer;
    frame::on_run_event(window->app(), std::move(event));
    return answer.prevented ? TRUE : FALSE;
}

}  // namespace

gtk_app::gtk_app() = default;
gtk_app::~gtk_app() = default;

void gtk_app::create_window(window_settings settings) { window_ = std::make_unique<gtk_window>(*this, std::move(settings)); }

frame::window_handle* gtk_app::find_window(std::string_view label) {
    return window_ && window_->settings().label == label ? window_.get() : nullptr;
}

frame::tray_facility& gtk_app::tray() {
    if (!tray_) tray_ = std::make_unique<gtk_tray>(*this, window_ ? window_->settings().icon : frame::rgba_image{});
    return *tray_;
}

namespace {

struct pending_script {
    gtk_app* app;
    std::string label;
    std::string script;
};

gboolean run_pending_script(gpointer data) {
    const auto* pending = static_cast<pending_script*>(data);
    if (frame::window_handle* window = pending->app->find_window(pending->label)) {
        (void)window->eval_script(pending->script);
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void gtk_app::post_script(std::string label, std::string script) {
    auto* pending = new pending_script{this, std::move(label), std::move(script)};
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_pending_script, pending,
                               [](gpointer data) { delete static_cast<pending_script*>(data); });
}

void gtk_app::deliver_event(std::string_view label, std::string_view document, std::uint64_t handler,
                            std::string_view event, std::string_view payload_json) {
    post_script(std::string(label), event_script(document, handler, event, payload_json));
}

void gtk_app::stop_program(std::string_view report) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(report.size()), report.data());
    std::fflush(stderr);
    std::_Exit(101);
}

gtk_window::gtk_window(gtk_app& app, window_settings settings) : app_(app), settings_(std::move(settings)) {
    WebKitWebContext* context = webkit_web_context_get_default();
    static bool scheme_registered = false;
    if (!scheme_registered) {
        const std::string scheme(page_scheme);
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page_file, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        scheme_registered = true;
    }
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, settings_.title.c_str());
    gtk_window_set_resizable(window_, settings_.resizable ? TRUE : FALSE);
    if (GdkPixbuf* icon = pixbuf_of(settings_.icon)) {
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    }
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    gtk_widget_set_size_request(GTK_WIDGET(view_), settings_.width, settings_.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(limit_navigation), nullptr);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    if (settings_.prepare_view) settings_.prepare_view(view_);
    const std::string start = std::string(page_scheme) + "://app" + settings_.start_path;
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
}

gtk_window::~gtk_window() {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
}

bool gtk_window::show() {
    gtk_widget_show(GTK_WIDGET(window_));
    return true;
}

bool gtk_window::hide() {
    gtk_widget_hide(GTK_WIDGET(window_));
    return true;
}

bool gtk_window::set_focus() {
    gtk_window_present(window_);
    return true;
}

std::optional<bool> gtk_window::is_visible() { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; }

bool gtk_window::eval_script(std::string_view script) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return true;
}

// GtkStatusIcon is deprecated in GTK 3 but is the one tray of GTK 3 that
// reports clicks on the icon itself.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

void on_menu_item(GtkMenuItem* item, gpointer data) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), item_id_key));
    frame::handle_tray_menu_event(*static_cast<gtk_app*>(data), id ? id : "", std::cout);
}

std::optional<frame::mouse_button> button_of(guint button) {
    switch (button) {
    case 1: return frame::mouse_button::left;
    case 2: return frame::mouse_button::middle;
    case 3: return frame::mouse_button::right;
    default: return std::nullopt;
    }
}

}  // namespace

gboolean gtk_tray::on_icon_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* tray = static_cast<click_target*>(data);
    frame::icon_event icon;
    icon.kind = event->type == GDK_2BUTTON_PRESS ? frame::icon_event_kind::double_click : frame::icon_event_kind::click;
    if (event->type == GDK_3BUTTON_PRESS) return FALSE;
    icon.button = button_of(event->button);
    if (!icon.button) return FALSE;
    if (icon.kind == frame::icon_event_kind::click) {
        icon.state = event->type == GDK_BUTTON_RELEASE ? frame::button_state::up : frame::button_state::down;
    }
    icon.tray_id = tray->tray_id;
    frame::handle_tray_icon_event(*tray->app, icon);
    // The menu opens on the release of the left or the right button.
    if (event->type == GDK_BUTTON_RELEASE && icon.button != frame::mouse_button::middle) {
        gtk_menu_popup_at_pointer(tray->menu, reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
}

gtk_tray::~gtk_tray() {
    for (GObject* object : objects_) {
        if (object) g_object_unref(object);
    }
}

GObject* gtk_tray::object(frame::native_id handle) const {
    return handle >= 1 && handle <= objects_.size() ? objects_[handle - 1] : nullptr;
}

std::variant<frame::native_id, frame::facility_error> gtk_tray::create_menu_item(std::string_view id,
                                                                                 std::string_view text, bool enabled) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
    g_object_ref_sink(item);
    gtk_widget_set_sensitive(item, enabled ? TRUE : FALSE);
    g_object_set_data_full(G_OBJECT(item), item_id_key, g_strndup(id.data(), id.size()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), &app_);
    objects_.push_back(G_OBJECT(item));
    return static_cast<frame::native_id>(objects_.size());
}

std::variant<frame::native_id, frame::facility_error> gtk_tray::create_menu(std::span<const frame::native_id> items) {
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (frame::native_id handle : items) {
        GObject* item = object(handle);
        if (!item) {
            g_object_unref(menu);
            return frame::facility_error{"unknown menu item"};
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), GTK_WIDGET(item));
        gtk_widget_show(GTK_WIDGET(item));
    }
    objects_.push_back(G_OBJECT(menu));
    return static_cast<frame::native_id>(objects_.size());
}

std::optional<frame::rgba_image> gtk_tray::default_window_icon() {
    if (icon_.pixels.empty()) return std::nullopt;
    return icon_;
}

std::optional<frame::facility_error> gtk_tray::build_tray(const frame::tray_settings& settings) {
    GObject* menu = object(settings.menu);
    if (!menu || status_icon_) return frame::facility_error{"cannot build the tray icon"};
    menu_ = GTK_MENU(g_object_ref(menu));
    GdkPixbuf* image = pixbuf_of(settings.image);
    // Shown as it is made, and never renamed: renaming (or hiding) it makes
    // GTK remake its window while the notification area embeds it, which
    // GDK reports as a critical thaw of a window it never froze. So the
    // icon's X window keeps the program's class and the id stays ours.
    status_icon_ = image ? gtk_status_icon_new_from_pixbuf(image) : gtk_status_icon_new();
    if (image) g_object_unref(image);
    clicks_.tray_id = settings.id;
    clicks_.menu = menu_;
    g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(on_icon_button), &clicks_);
    g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(on_icon_button), &clicks_);
    return std::nullopt;
}

void gtk_tray::release(frame::native_id handle) {
    if (GObject* held = object(handle)) {
        g_object_unref(held);
        objects_[handle - 1] = nullptr;
    }
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace qmvacc::gtk
