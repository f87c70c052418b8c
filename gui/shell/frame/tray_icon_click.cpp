/*
 * Reduces tray icon events to the left button's release, then hides or shows the window by its
 * reported visibility.
 */
#include "shell/frame/tray_icon_click.h"

namespace qmvacc::frame {

void handle_tray_icon_event(app_handle& app, icon_event event) {
    if (event.kind != icon_event_kind::click || event.button != mouse_button::left ||
        event.state != button_state::up) {
        return;
    }
    window_handle* window = app.find_window(main_window_label);
    if (window == nullptr) return;
    // An empty answer counts as not visible.
    if (window->is_visible().value_or(false)) {
        (void)window->hide();
        return;
    }
    (void)window->show();
    (void)window->set_focus();
}

}  // namespace qmvacc::frame
