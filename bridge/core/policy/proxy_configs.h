// The table of at most 16 SOCKS5 proxy configs, in the order they were added.
// Read under the rules lock held shared; ids count from 1, never reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/platform.h"

namespace vqb {

inline constexpr size_t max_proxy_configs = 16;
inline constexpr int32_t proxy_type_socks5 = 1;

// A config's UDP association with its proxy. The UDP relay writes these
// fields holding the rules lock shared; edit and delete hand its sockets to
// the relay for closing, holding the lock exclusively.
struct udp_association {
    uint64_t last_attempt_ms = 0;
    socket_handle control = invalid_socket;
    socket_handle udp = invalid_socket;
    uint32_t relay_address = 0;  // network order
    uint16_t relay_port = 0;     // network order
    int32_t established = 0;
};

struct proxy_config {
    uint32_t id = 0;
    int32_t type = proxy_type_socks5;
    char host[256] = "";
    uint16_t port = 0;
    uint32_t address = 0;  // the host resolved when added or edited, network order
    udp_association association;
};

// The config with that id, else the first one; nullptr when the table is empty.
const proxy_config* find_proxy_config_locked(uint32_t id);
proxy_config* find_proxy_config_locked_mut(uint32_t id);
std::span<proxy_config> proxy_configs_locked();

// Resolves a proxy host: a dotted address directly, a name through the
// system resolver (logged). 0 when it cannot be resolved.
uint32_t resolve_host_ipv4(const char* host);

// The host's proxy-config calls.
uint32_t add_proxy_config(int32_t type, const char* host, uint16_t port);
int32_t edit_proxy_config(uint32_t config_id, int32_t type, const char* host, uint16_t port);
int32_t delete_proxy_config(uint32_t config_id);

// Editing or deleting a config only marks its association's sockets for
// closing; the UDP relay thread closes them between its waits.
void close_retired_associations();
// Every config's association sockets and the retired ones: the UDP relay's
// end (rules lock held, shared is enough: that thread alone writes them) and unload.
void close_associations_locked();
void close_all_associations();

}  // namespace vqb
