/*
 * Copies the configured label, title, size and resizability into the frame's window look and adds
 * the context's default icon.
 */
#include "shell/window_look.h"

#include "shell/window_icon.h"

namespace qmvacc {

frame::window_look configured_window_look(const app_context& context) {
    const window_config& config = context.config.window;
    frame::window_look look;
    look.label = config.label;
    look.title = config.title;
    look.width = static_cast<int>(config.width);
    look.height = static_cast<int>(config.height);
    look.resizable = config.resizable;
    // The icon is square, so one side serves twice.
    look.icon = {context.default_window_icon, window_icon_side, window_icon_side};
    return look;
}

}  // namespace qmvacc
