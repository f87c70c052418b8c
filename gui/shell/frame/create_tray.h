// The tray icon "tray" with its menu "显示", "隐藏", "退出", built through the
// shell's menu and tray facility.
#pragma once

#include <optional>
#include <string>

#include "shell/frame/app_ports.h"

namespace qmvacc::frame {

// Nothing on success, or the facility's first error after releasing what was
// made. A missing window icon stops the program.
std::optional<facility_error> create_tray(app_handle& app);

}  // namespace qmvacc::frame
