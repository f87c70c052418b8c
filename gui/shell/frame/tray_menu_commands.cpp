/*
 * Maps a menu item's id to a command, then carries it out on the main window if that exists.
 */
#include "shell/frame/tray_menu_commands.h"

namespace qmvacc::frame {

void handle_tray_menu_event(app_handle& app, std::string id, std::ostream& out) {
    enum class command { quit, show, hide };
    // Chosen before the lookup, so an unknown id returns without a request to the app.
    command chosen;
    if (id == "quit") {
        chosen = command::quit;
    } else if (id == "show") {
        chosen = command::show;
    } else if (id == "hide") {
        chosen = command::hide;
    } else {
        return;
    }
    window_handle* window = app.find_window(main_window_label);
    if (window == nullptr) return;
    switch (chosen) {
    case command::quit:
        // A program started without standard output loses the line; the
        // page still gets its exit call.
        out << "quit click\n" << std::flush;
        // Resets the stream's error state, so a failed write here does not silence later output.
        out.clear();
        (void)window->eval_script("window.onExit()");
        break;
    case command::show:
        (void)window->show();
        (void)window->set_focus();
        break;
    case command::hide:
        (void)window->hide();
        break;
    }
}

}  // namespace qmvacc::frame
