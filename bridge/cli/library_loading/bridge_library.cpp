#include "bridge_library.h"

#include "program_path.h"

namespace vqcli {

std::string own_program_file_name() {
    const std::string path = own_program_path();
    return path.substr(path.rfind(folder_separator) + 1);
}

std::string path_beside_program(const char* file_name) {
    std::string path = own_program_path();
    // Without any separator the whole path is replaced.
    path.replace(path.rfind(folder_separator) + 1, std::string::npos, file_name);
    return path;
}

}  // namespace vqcli
