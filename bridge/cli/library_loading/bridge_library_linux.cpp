/*
 * Finds the program's own path through /proc and loads, searches and unloads the library beside it
 * with the dl functions.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "bridge_library.h"
#include "program_path.h"

namespace vqcli {

std::string own_program_path() {
    char path[PATH_MAX] = {};
    // readlink writes no terminator, so the returned length sets the string's end.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

const char folder_separator = '/';

const char* bridge_library_file_name() { return "libvq_bridge_core.so"; }

bridge_library bridge_library::load(unsigned long& error) {
    const std::string path = path_beside_program(bridge_library_file_name());
    errno = 0;
    // RTLD_NOW makes an unresolved function fail here, not at its first call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    error = handle ? 0 : static_cast<unsigned long>(errno);
    return bridge_library(handle);
}

void* bridge_library::find(const char* name) const { return dlsym(handle_, name); }

void bridge_library::unload() {
    // The handle is cleared as it is closed, so the destructor after an explicit unload does
    // nothing.
    if (handle_) dlclose(std::exchange(handle_, nullptr));
}

}  // namespace vqcli
