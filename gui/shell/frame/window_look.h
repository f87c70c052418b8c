// The main window as every platform's window layer makes it: what the
// configuration says of it and the icon. Platforms add their own settings
// (a web view's, for instance) around it.
#pragma once

#include <string>

#include "shell/frame/app_ports.h"

namespace qmvacc::frame {

struct window_look {
    std::string label{main_window_label};
    std::string title = "Pelorin";
    int width = 440;  // the inner size, in logical pixels
    int height = 680;
    bool resizable = false;
    rgba_image icon;
};

}  // namespace qmvacc::frame
