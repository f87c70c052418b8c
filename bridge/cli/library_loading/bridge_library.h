// Stands in for run-time library loading: vq_bridge_core is loaded from the
// folder of this program, never from a search path.
#pragma once

#include <string>
#include <utility>

namespace vqcli {

// The library's file name, as the messages name it.
const char* bridge_library_file_name();

// The file name of this program (its path after the last folder separator).
std::string own_program_file_name();

// The path of a file in this program's folder.
std::string path_beside_program(const char* file_name);

class bridge_library {
public:
    // Loads the library beside this program; on failure the result is empty
    // and `error` holds the system's error code.
    static bridge_library load(unsigned long& error);

    bridge_library() = default;
    bridge_library(bridge_library&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    bridge_library& operator=(bridge_library&& other) noexcept {
        if (this != &other) {
            unload();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~bridge_library() { unload(); }

    explicit operator bool() const { return handle_ != nullptr; }
    // The address of an exported function, or null.
    void* find(const char* name) const;
    void unload();

private:
    explicit bridge_library(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace vqcli
