// What differs between the platforms' socket calls, for socket_ops.cpp:
// socket_native_posix.cpp and socket_native_windows.cpp.
#pragma once

#include <cstdint>

#include "base/platform.h"
#include "base/socket_headers.h"

namespace vqb::net {

#if defined(_WIN32)
inline SOCKET native_socket(socket_handle socket) { return static_cast<SOCKET>(socket); }
using socklen_t = int;
#else
inline int native_socket(socket_handle socket) { return static_cast<int>(socket); }
#endif

void set_send_timeout(socket_handle socket, uint32_t timeout_ms);
void set_last_socket_error(int error);
bool connect_in_progress(int error);
int timed_out_error();
bool wait_writable(socket_handle socket, uint32_t timeout_ms);

}  // namespace vqb::net
