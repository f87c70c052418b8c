// Where this program lies, as the system reports it.
#pragma once

#include <string>

namespace vqcli {

// The full path of this program's file.
std::string own_program_path();

// What separates the folders of that path.
extern const char folder_separator;

}  // namespace vqcli
