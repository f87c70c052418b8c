#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "bridge_library.h"

namespace vqcli {

namespace {

std::string own_program_path() {
    char path[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

const char* bridge_library_file_name() { return "libvq_bridge_core.so"; }

std::string own_program_file_name() {
    const std::string path = own_program_path();
    return path.substr(path.rfind('/') + 1);
}

bridge_library bridge_library::load(unsigned long& error) {
    std::string path = own_program_path();
    path.replace(path.rfind('/') + 1, std::string::npos, bridge_library_file_name());
    errno = 0;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    error = handle ? 0 : static_cast<unsigned long>(errno);
    return bridge_library(handle);
}

void* bridge_library::find(const char* name) const { return dlsym(handle_, name); }

void bridge_library::unload() {
    if (handle_) dlclose(std::exchange(handle_, nullptr));
}

}  // namespace vqcli
