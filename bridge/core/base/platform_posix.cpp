#include <unistd.h>

#include "base/platform.h"

namespace vqb {

uint32_t current_process_id() { return static_cast<uint32_t>(getpid()); }

void socket_library_start() {}
void socket_library_stop() {}

void close_socket(socket_handle socket) {
    if (socket != invalid_socket) close(static_cast<int>(socket));
}

}  // namespace vqb
