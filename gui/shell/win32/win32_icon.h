// Icons made from the program's RGBA pixels, for the window and the tray.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

#include "shell/frame/create_tray.h"

namespace qmvacc::win32 {

struct icon_deleter {
    void operator()(HICON icon) const { DestroyIcon(icon); }
};
using unique_icon = std::unique_ptr<std::remove_pointer_t<HICON>, icon_deleter>;

// Null when the byte count is not four times width x height or the system
// will not make the icon.
unique_icon make_icon(const frame::rgba_image& image);

}  // namespace qmvacc::win32
