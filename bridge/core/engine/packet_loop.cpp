#include "engine/packet_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "engine/engine_context.h"
#include "runtime/log_message.h"
#include "runtime/run_state.h"

namespace vqb {

namespace {

std::atomic<divert_handle> g_handle{nullptr};

// A receive error that persists (a driver in trouble) must not turn the packet
// thread into a spinning loop nor flood the log: one line per burst of
// failures, and waits that double up to a tenth of a second.
class receive_backoff {
public:
    bool first_failure() const { return failures_ == 0; }
    std::chrono::milliseconds next_delay() {
        const std::chrono::milliseconds delay{uint64_t{1} << std::min<uint32_t>(failures_, 7)};
        ++failures_;
        return std::min(delay, max_delay);
    }
    void succeeded() { failures_ = 0; }

private:
    static constexpr std::chrono::milliseconds max_delay{100};
    uint32_t failures_ = 0;
};

}  // namespace

divert_handle current_divert_handle() { return g_handle.load(std::memory_order_acquire); }
void set_current_divert_handle(divert_handle handle) { g_handle.store(handle, std::memory_order_release); }

void packet_loop_thread() {
    std::vector<uint8_t> buffer(65535);
    receive_backoff backoff;
    while (is_running()) {
        uint32_t length = 0;
        divert_address address;
        const uint32_t error = divert().recv(current_divert_handle(), buffer, length, address);
        if (error == win_error::invalid_handle) return;
        if (error != 0) {
            // A stop shuts the handle down first; the receive it ends is no fault.
            if (!is_running()) return;
            if (backoff.first_failure())
                log_message("Failed to receive packet (%lu)", static_cast<unsigned long>(error));
            if (!sleep_while_running(backoff.next_delay())) return;
            continue;
        }
        backoff.succeeded();
        const engine_context context{divert(), current_divert_handle()};
        handle_packet(context, std::span(buffer.data(), length), address);
    }
}

}  // namespace vqb
