#include "base/socket_headers.h"
#include <windows.h>

#include "base/platform.h"

namespace vqb {

uint32_t current_process_id() { return GetCurrentProcessId(); }

void socket_library_start() {
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);  // a failure shows later as failing sockets
}

void socket_library_stop() { WSACleanup(); }

void close_socket(socket_handle socket) {
    if (socket != invalid_socket) closesocket(static_cast<SOCKET>(socket));
}

}  // namespace vqb
