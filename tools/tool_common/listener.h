// Listening sockets of the test tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// "HOST:PORT" or "[IPv6]:PORT" with an IP literal host.
bool split_host_port(std::string_view text, std::string* host, uint16_t* port);

// A non-blocking TCP listener on an IP literal ("::" also takes IPv4
// clients); port 0 picks a free one. Returns the socket and the bound port,
// or -1 with errno set.
int open_listener(const std::string& host, uint16_t port, uint16_t* bound_port);

// Lifts the soft open-file limit to the hard one.
void raise_descriptor_limit();
