/*
 * Turns a window's close request into a hide, and prevents the close only once the window has been
 * found and hidden.
 */
#include "shell/frame/run_event.h"

namespace qmvacc::frame {

void on_run_event(app_handle& app, run_event event) {
    if (event.kind != run_event_kind::window_event || event.window_kind != window_event_kind::close_requested) {
        return;
    }
    window_handle* window = app.find_window(event.label);
    if (window == nullptr) {
        app.stop_program("internal error: no window \"" + event.label + "\" for its close request");
        return;
    }
    if (!window->hide()) {
        app.stop_program("internal error: hiding the window \"" + event.label + "\" failed");
        return;
    }
    // Reached only after a successful hide, so neither failure path above answers the request.
    if (event.answer != nullptr) event.answer->prevent_close();
}

}  // namespace qmvacc::frame
