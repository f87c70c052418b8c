// Sockets of the test tools.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

// "HOST:PORT" or "[IPv6]:PORT" with an IP literal host.
bool split_host_port(std::string_view text, std::string* host, uint16_t* port);

// The socket address of an IP literal and a port; false when `host` is none.
bool ip_literal_address(const std::string& host, uint16_t port, sockaddr_storage* address, socklen_t* length);

// A non-blocking TCP listener on an IP literal ("::" also takes IPv4
// clients); port 0 picks a free one. Returns the socket and the bound port,
// or -1 with errno set.
int open_listener(const std::string& host, uint16_t port, uint16_t* bound_port);

// A non-blocking UDP socket bound to an IP literal and port (dual-stack on
// "::"); -1 with errno set on failure.
int open_udp_socket(const std::string& host, uint16_t port);

// Lifts the soft open-file limit to the hard one.
void raise_descriptor_limit();
