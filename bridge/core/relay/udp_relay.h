// The local UDP relay on port 34011: datagrams the packet engine turns towards
// it travel, wrapped in the SOCKS5 UDP header, over their proxy config's UDP
// association; replies come back the same way and go to the flow's program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vqb {

// The largest payload relayed: 65536 less the largest header (262 bytes).
inline constexpr size_t max_udp_payload = 65274;

// The relay thread (started only when a proxy config has a host and a port).
void udp_relay_thread();

#ifdef VQBRIDGE_TEST_SEAMS  // test builds only, never the shipped library
// How often the relay thread's wait ended: with a socket readable, or at its
// time limit. A thread that spins shows as ready wake-ups without end.
struct udp_relay_wakeups {
    uint64_t ready = 0;
    uint64_t idle = 0;
};
udp_relay_wakeups udp_relay_wakeup_counts();
#endif

}  // namespace vqb
