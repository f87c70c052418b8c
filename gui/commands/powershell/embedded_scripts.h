// The fixed PowerShell scripts, carried in the program byte for byte as they
// are kept in scripts/ (built in at build time).
#pragma once

#include <string_view>

namespace qmvacc {

std::string_view description_script_text();
std::string_view icon_script_text();
std::string_view launcher_script_text();

}  // namespace qmvacc
