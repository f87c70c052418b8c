// The local UDP relay on port 34011: datagrams the packet engine turns towards
// it travel, wrapped in the SOCKS5 UDP header, over their proxy config's UDP
// association; replies come back the same way and go to the flow's program.
#pragma once

#include <cstddef>

namespace vqb {

// The largest payload relayed: 65536 less the largest header (262 bytes).
inline constexpr size_t max_udp_payload = 65274;

// The relay thread (started only when a proxy config has a host and a port).
void udp_relay_thread();

}  // namespace vqb
