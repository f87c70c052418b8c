// The tray menu's three commands: "show", "hide" and "quit".
#pragma once

#include <ostream>
#include <string>

#include "shell/frame/app_ports.h"

namespace qmvacc::frame {

// Carries out the chosen item on the window "main". Every error of the
// window layer is dropped: the menu has nobody to report to. "quit" only
// hands the end of the program to the page's window.onExit.
void handle_tray_menu_event(app_handle& app, std::string id, std::ostream& out);

}  // namespace qmvacc::frame
