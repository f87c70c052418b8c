// Test helper for the relays on their fixed ports: a program's socket with the
// connection entry the packet engine would have written for it, and the relay
// threads of one run, stopped and cleaned up when the run ends.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "divert/driver_service_standin.h"
#include "divert/memory_driver.h"
#include "runtime/worker_thread.h"
#include "testing/test_log_capture.h"

namespace vqb::testing_support {

// Where a program's flow really goes, as the packet engine records it.
struct program_flow {
    std::string destination;           // IP literal; its family is the flow's
    uint16_t real_port = 0;
    uint32_t config_id = 0;
    std::string client = "127.0.0.1";  // the program's own address, same family
    std::string process = "app.exe";
};

// A TCP or UDP socket (SOCK_STREAM, SOCK_DGRAM) bound to the flow's client
// address on a port of its own, with 10 s send and receive time-outs, and the flow's
// connection entry under that port. -1 when the socket cannot be made.
int program_socket(int type, const program_flow& flow, uint16_t& port);
// Connects (or, for UDP, aims) `fd` at `address` (IP literal) and `port`.
bool connect_to(int fd, const std::string& address, uint16_t port);
// Writes the connection entry of `flow` for a socket bound to `port`, as the
// packet engine records a proxied flow (for UDP: one more destination of it).
bool write_flow_entry(int type, const program_flow& flow, uint16_t port);

// Hosts that use a flow's client port without being its client, its
// destination or loopback: one beside an IPv4 client, and IPv6 ones in the
// client's and in the destination's /64.
struct stranger_case {
    const char* client;
    const char* destination;
    const char* stranger;
};
inline constexpr stranger_case stranger_cases[] = {
    {"10.9.9.1", "93.184.216.34", "10.9.9.2"},
    {"2001:db8:1::1", "2001:db8:2::1", "2001:db8:1::2"},
    {"2001:db8:1::1", "2001:db8:2::1", "2001:db8:2::2"},
};
// Puts every client and stranger address of stranger_cases on loopback (of
// the test's own network namespace).
bool add_stranger_addresses();

// "address:port", with "[...]" around an IPv6 address, as udp_program names peers.
std::string peer_text(const std::string& address, uint16_t port);

// A program's UDP socket aimed at the UDP relay, which sends and receives as
// the packet engine hands datagrams over: each datagram sent names its
// destination after the payload, and the peer each received one names after
// its payload is split off.
class udp_program {
public:
    // Bound to the flow's client address with the flow's entry; ok() tells.
    explicit udp_program(const program_flow& flow);
    ~udp_program();
    udp_program(const udp_program&) = delete;
    udp_program& operator=(const udp_program&) = delete;

    bool ok() const { return fd_ >= 0; }
    const program_flow& flow() const { return flow_; }
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }
    // One more destination of the socket, with its entry.
    bool add_destination(const std::string& destination, uint16_t real_port);
    // Sends `payload` naming the flow's first destination, or the one given.
    bool send(std::string_view payload);
    bool send_to(std::string_view payload, const std::string& destination, uint16_t real_port);
    bool send_bytes(std::span<const uint8_t> payload, const std::string& destination, uint16_t real_port);
    // The next datagram as "<payload> from <peer address>:<port>" ("[...]" around
    // an IPv6 address), "<payload> (no peer)" when too short to name one, or
    // "(nothing)" when none came (with MSG_DONTWAIT in `flags`: at once).
    std::string receive(int flags = 0);
    // The same for long payloads: false when none came; `peer` is empty when
    // the datagram names none.
    bool receive_bytes(std::vector<uint8_t>& payload, std::string& peer, int flags = 0);

private:
    program_flow flow_;
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The relay threads of one run. Ending it stops them, waits for every worker
// and empties the configs, associations, connection entries and DNS tables.
class relay_run {
public:
    relay_run();
    ~relay_run();
    relay_run(const relay_run&) = delete;
    relay_run& operator=(const relay_run&) = delete;

    bool start_tcp();
    // Returns once the relay logged that it listens.
    bool start_udp();
    // Stops both relays now (also done on destruction).
    void stop();

private:
    log_capture log_;
    worker_thread tcp_;
    worker_thread udp_;
};

// The whole library run through VQBridge_Start and VQBridge_Stop, with a
// driver and a service manager of memory, for what only they show: the
// stop's own bounded wait for the relay, and a start after it. Ending it
// stops the library, waits for every worker and empties the tables as
// relay_run does.
class library_run {
public:
    library_run();
    ~library_run();
    library_run(const library_run&) = delete;
    library_run& operator=(const library_run&) = delete;

private:
    log_capture log_;
    memory_driver driver_;
    recording_driver_service service_;
};

}  // namespace vqb::testing_support
