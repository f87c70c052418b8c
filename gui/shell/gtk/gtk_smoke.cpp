// Drives the Linux window layer on a display: the window "main" at 440×680
// with a rendered page, close-to-hide, the tray click and the "quit" item.
// Prints one line per check and ends 0 when all held (1 otherwise, or when
// a bounded wait runs out).
#include <cairo.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "shell/frame/create_tray.h"
#include "shell/frame/tray_icon_click.h"
#include "shell/frame/tray_menu_commands.h"
#include "shell/gtk/gtk_window_layer.h"

namespace {

using namespace qmvacc;

int failures = 0;

void check(bool held, const char* what) {
    std::printf("%s: %s\n", held ? "ok" : "FAILED", what);
    std::fflush(stdout);
    if (!held) ++failures;
}

const std::string page =
    "<!doctype html><html><head><meta charset=utf-8><title>Pelorin</title>"
    "<script src=\"/exit.js\"></script></head>"
    "<body style=\"margin:0;background:#1060c0\"><h1 style=\"color:#fff\">Pelorin</h1></body></html>";
// The quit item's script reaches the page: onExit changes the title.
const std::string exit_script = "window.onExit = () => { document.title = 'exit called'; };";

std::vector<std::uint8_t> icon_pixels(128 * 128 * 4, 0xc0);

bool surface_has_content(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    if (!data || width < 100 || height < 100) return false;
    auto pixel = [&](int x, int y) { return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4); };
    const std::uint32_t first = pixel(0, 0);
    bool varied = false;
    for (int y = 0; y < height && !varied; y += 3)
        for (int x = 0; x < width && !varied; x += 3) varied = pixel(x, y) != first;
    // The page's background is blue: a blank (white) view would not be.
    const std::uint32_t corner = pixel(width - 1, height - 1) & 0xffffff;
    return varied && corner == 0x1060c0;
}

struct run {
    gtk::gtk_app app;
    gtk::gtk_window* window = nullptr;
    int snapshots_left = 100;  // the page is given this many snapshots to show itself painted
    gulong hide_handler = 0;
    gulong title_handler = 0;
};

void take_snapshot(run* state);

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* state = static_cast<run*>(data);
    if (std::string(webkit_web_view_get_title(view) ?: "") != "exit called") return;
    g_signal_handler_disconnect(view, state->title_handler);
    check(true, "the quit item ran window.onExit in the page");
    gtk_main_quit();
}

void on_hidden(GtkWidget* window, gpointer data) {
    auto* state = static_cast<run*>(data);
    g_signal_handler_disconnect(window, state->hide_handler);
    check(!gtk_widget_get_visible(window), "closing hides the window");
    frame::handle_tray_icon_event(state->app, {frame::icon_event_kind::click, frame::mouse_button::left,
                                               frame::button_state::up, "tray"});
    check(gtk_widget_get_visible(window) != FALSE, "a tray left click shows it again");
    // The page's exit function changes the title: that change is the sign it ran.
    state->title_handler = g_signal_connect(state->window->view(), "notify::title", G_CALLBACK(on_title), state);
    frame::handle_tray_menu_event(state->app, "quit", std::cout);
}

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
    auto* state = static_cast<run*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    const bool painted = surface && surface_has_content(surface);
    if (surface) cairo_surface_destroy(surface);
    if (error) g_error_free(error);
    // A loaded page may not have painted yet: look again, a bounded number of times.
    if (!painted && --state->snapshots_left > 0) {
        g_timeout_add(
            50, [](gpointer data) -> gboolean { take_snapshot(static_cast<run*>(data)); return G_SOURCE_REMOVE; },
            state);
        return;
    }
    check(painted, "the page is rendered (snapshot not blank)");

    int width = 0, height = 0;
    gtk_window_get_size(state->window->native(), &width, &height);
    check(width == 440 && height == 680, "the window is 440x680");
    check(!gtk_window_get_resizable(state->window->native()), "the window is not resizable");
    check(std::string(gtk_window_get_title(state->window->native())) == "Pelorin", "the window is titled Pelorin");

    // The close request travels through the event queue like the title bar's.
    state->hide_handler = g_signal_connect(state->window->native(), "hide", G_CALLBACK(on_hidden), state);
    gtk_window_close(state->window->native());
}

void take_snapshot(run* state) {
    webkit_web_view_get_snapshot(state->window->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, state);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) take_snapshot(static_cast<run*>(data));
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    run state;
    gtk::window_settings settings;
    settings.content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'";
    settings.icon = {icon_pixels, 128, 128};
    settings.files = [](std::string_view path) -> std::optional<page_file> {
        if (path == "/index.html") return page_file{page, "text/html"};
        if (path == "/exit.js") return page_file{exit_script, "text/javascript"};
        return std::nullopt;
    };
    state.app.create_window(settings);
    state.window = state.app.window();
    check(!frame::create_tray(state.app).has_value(), "the tray is built");
    g_signal_connect(state.window->view(), "load-changed", G_CALLBACK(on_load_changed), &state);
    g_timeout_add_seconds(
        90, [](gpointer) -> gboolean { check(false, "finished within 90 s"); gtk_main_quit(); return G_SOURCE_REMOVE; },
        nullptr);
    gtk_main();
    return failures == 0 ? 0 : 1;
}
