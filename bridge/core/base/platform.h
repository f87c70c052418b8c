// The few operating-system calls the portable parts of the library need, one
// implementation per platform (platform_posix.cpp, platform_windows.cpp).
#pragma once

#include <cstdint>
#include <span>

namespace vqb {

uint32_t current_process_id();

// Windows Sockets registration (version 2.2); nothing to do elsewhere.
void socket_library_start();
void socket_library_stop();

// A socket as the platform numbers it, widened: a descriptor or a SOCKET.
using socket_handle = std::uintptr_t;
inline constexpr socket_handle invalid_socket = ~socket_handle{0};
void close_socket(socket_handle socket);

enum class lookup_status { found, failed, no_ipv4 };
// getaddrinfo for IPv4 stream sockets; only the first result is looked at.
// `address` is in network order.
lookup_status lookup_first_ipv4(const char* host, uint32_t& address);

// An IPv6 address text in the platform's standard notation.
bool parse_ipv6_text(const char* text, uint8_t out[16]);
void format_ipv6_text(const uint8_t address[16], std::span<char, 46> out);

}  // namespace vqb
