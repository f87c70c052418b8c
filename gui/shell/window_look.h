// The main window's look as this program's configuration describes it.
#pragma once

#include "shell/app_context.h"
#include "shell/frame/window_look.h"

namespace qmvacc {

frame::window_look configured_window_look(const app_context& context);

}  // namespace qmvacc
