// Test helper for the relays on their fixed ports: a program's socket with the
// connection entry the packet engine would have written for it, and the relay
// threads of one run, stopped and cleaned up when the run ends.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace vqb::testing_support
