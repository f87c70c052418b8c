#include <windows.h>

#include <utility>

#include "bridge_library.h"
#include "program_path.h"

namespace vqcli {

std::string own_program_path() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

const char folder_separator = '\\';

const char* bridge_library_file_name() { return "vq_bridge_core.dll"; }

bridge_library bridge_library::load(unsigned long& error) {
    const std::string path = path_beside_program(bridge_library_file_name());
    // The altered search path makes the library's own dependencies (the
    // diversion kit's DLL) come from its folder first.
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    error = module ? 0 : GetLastError();
    return bridge_library(module);
}

void* bridge_library::find(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void bridge_library::unload() {
    if (handle_) FreeLibrary(static_cast<HMODULE>(std::exchange(handle_, nullptr)));
}

}  // namespace vqcli
