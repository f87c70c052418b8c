/*
 * Builds a folder with a unique name under the system's temporary directory, fills it by copying,
 * and deletes it with everything in it on destruction.
 */
#include "cli_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

cli_folder::cli_folder(const std::string& library) {
    // mkdtemp replaces the six X in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "vq_bridge_cli.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    // mkdtemp gives access to the owner alone; a program started as another user must get in too.
    chmod(path_.c_str(), 0755);
    program_ = path_ + "/vq_bridge_cli";
    fs::copy_file(VQ_BRIDGE_CLI_PROGRAM, program_);
    chmod(program_.c_str(), 0755);
    if (!library.empty()) fs::copy_file(library, path_ + "/libvq_bridge_core.so");
}

cli_folder::~cli_folder() {
    // Taking the error here keeps the destructor from throwing.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}
