// The SOCKS5 client (RFC 1928, user/password of RFC 1929) the relays use.
// Every CONNECT runs on a blocking socket the caller has connected to the
// proxy and inherits its time-outs; given an abortable wait, its waits for the
// proxy's replies follow that instead, so that the caller can call them off.
// With the app-info setting on, the program's file name goes as user name
// (empty password), so the proxy learns whose connection it carries.
#pragma once

#include <cstdint>

#include "base/net_types.h"
#include "base/platform.h"
#include "net/socket_ops.h"

namespace vqb {

struct proxy_config;

// 0 when the proxy accepted, -1 otherwise; logs nothing.
int socks5_handshake(socket_handle socket, const char* user, const char* password,
                     const net::abortable_wait* wait = nullptr);
// 0 when the proxy replied success, -1 otherwise (also when `wait` ran out or
// was called off). The reply is always read to its end, so the stream is
// positioned at the first byte of the destination's data.
int socks5_connect_ipv4(socket_handle socket, uint32_t address, uint16_t port, const char* user,  // network order
                        const net::abortable_wait* wait = nullptr);
int socks5_connect_ipv6(socket_handle socket, const ip_address& address, uint16_t port, const char* user,
                        const net::abortable_wait* wait = nullptr);
int socks5_connect_domain(socket_handle socket, const char* host, uint16_t port, const char* user,
                          const net::abortable_wait* wait = nullptr);

// (Re)establishes `config`'s UDP association, at most once every 5000 ms; the
// name of the flow of `client_port` (0: none) goes as user name. 1 when
// established, else 0. Caller holds the rules lock shared and is the UDP
// relay thread.
int socks5_udp_associate(proxy_config* config, uint16_t client_port);

inline constexpr uint64_t association_retry_ms = 5000;

}  // namespace vqb
