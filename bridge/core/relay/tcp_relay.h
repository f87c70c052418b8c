// The local TCP relay on port 34010: the packet engine turns every proxied TCP
// connection of a program towards it; the relay finds the connection's real
// destination in the connection table by the client's port and carries it
// through the SOCKS5 proxy of the flow's proxy config.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vqb {

// Binds and listens on 0.0.0.0:34010 and [::]:34010 (the latter optional).
// false when the IPv4 listener cannot be made; `log` receives the lines to log.
bool tcp_relay_open(std::vector<std::string>& log);
// Closes listeners tcp_relay_open made when the relay thread never started.
void tcp_relay_close();
// The relay thread: accepts until the run ends, then ends every relayed
// connection and joins its threads, so none outlives the run.
void tcp_relay_thread();

#ifdef VQBRIDGE_TEST_SEAMS  // test builds only, never the shipped library
// Failures the platform rarely shows, made to happen from now on.
struct tcp_relay_faults {
    bool connection_thread_fails = false;  // an accepted connection's own thread cannot start
    bool copy_thread_fails = false;        // a connection's second copy thread cannot start
    bool stop_wakes_nothing = false;       // the stop's shutdown wakes no waiting direction
};
void set_tcp_relay_faults(tcp_relay_faults faults);
// How long connecting to the proxy and its handshake may take, from the next
// connection on (0: the shipped 30 s), so that a test can outlast it quickly.
void set_tcp_relay_setup_limit_ms(uint32_t limit_ms);
// What the relay's directions did so far, for tests to wait on.
struct tcp_relay_events {
    uint64_t answers_passed_on = 0;  // a proxy's answer handed whole, with its end, to the program's socket
    uint64_t room_waits = 0;         // waits begun for a receiver to take bytes
    uint64_t full_checks = 0;        // re-checks such a wait reached with the receiver still full
};
tcp_relay_events tcp_relay_event_counts();
#endif

}  // namespace vqb
