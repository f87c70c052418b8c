// A left click on the tray icon toggles the window "main".
#pragma once

#include <optional>
#include <string>

#include "shell/frame/app_ports.h"

namespace qmvacc::frame {

enum class icon_event_kind { click, double_click, pointer_entered, pointer_moved, pointer_left };
enum class mouse_button { left, right, middle };
enum class button_state { down, up };

struct icon_event {
    icon_event_kind kind = icon_event_kind::click;
    std::optional<mouse_button> button;  // click and double click only
    std::optional<button_state> state;   // click only
    std::string tray_id;
};

// Acts on the release of the left button only, so that one click (press,
// then release) toggles once. A visible window is hidden; a hidden one, or
// one whose visibility cannot be told, is shown and focused. Errors of the
// window layer are dropped.
void handle_tray_icon_event(app_handle& app, icon_event event);

}  // namespace qmvacc::frame
