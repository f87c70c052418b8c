#include "relay/relay_threads.h"

#include <chrono>

#include "runtime/run_state.h"

namespace vqb {

namespace {

// The relays are not built yet: their threads hold their place in the
// lifecycle and end with the run.
void wait_for_stop() {
    while (sleep_while_running(std::chrono::seconds(1))) {
    }
}

}  // namespace

void tcp_relay_thread() { wait_for_stop(); }

void udp_relay_thread() { wait_for_stop(); }

}  // namespace vqb
