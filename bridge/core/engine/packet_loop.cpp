#include "engine/packet_loop.h"

#include <atomic>
#include <vector>

#include "runtime/log_message.h"
#include "runtime/run_state.h"

namespace vqb {

namespace {
std::atomic<divert_handle> g_handle{nullptr};
}  // namespace

divert_handle current_divert_handle() { return g_handle.load(std::memory_order_acquire); }
void set_current_divert_handle(divert_handle handle) { g_handle.store(handle, std::memory_order_release); }

void packet_loop_thread() {
    std::vector<uint8_t> buffer(65535);
    while (is_running()) {
        uint32_t length = 0;
        divert_address address;
        const uint32_t error = divert().recv(current_divert_handle(), buffer, length, address);
        if (error == win_error::invalid_handle) return;
        if (error != 0) {
            // A stop shuts the handle down first; the receive it ends is no fault.
            if (!is_running()) return;
            log_message("Failed to receive packet (%lu)", static_cast<unsigned long>(error));
            continue;
        }
        handle_packet(std::span(buffer.data(), length), address);
    }
}

void handle_packet(std::span<uint8_t> packet, divert_address& address) {
    divert().send(current_divert_handle(), packet, address);
}

}  // namespace vqb
