// The local relays' threads: TCP on port 34010, UDP on port 34011 (the latter
// only when a proxy config with a host and port exists at start).
#pragma once

namespace vqb {

void tcp_relay_thread();
void udp_relay_thread();

}  // namespace vqb
