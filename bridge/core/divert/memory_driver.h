// A diversion driver in memory: packets that tests push come out of recv,
// packets the library sends are kept for the test to read. Open can be made to
// fail with a chosen Windows error code. Also the library's driver on Linux,
// where nothing is diverted, and the body of the stand-in vq_redir.dll.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "divert/divert_driver.h"
#include "divert/filter_program.h"

namespace vqb {

class memory_driver final : public divert_driver {
public:
    struct packet {
        std::vector<uint8_t> bytes;
        divert_address address;
    };
    struct open_call {
        std::string filter;
        divert_layer layer;
        int16_t priority;
        uint64_t flags;
    };

    uint32_t open(const char* filter, divert_layer layer, int16_t priority, uint64_t flags,
                  divert_handle& handle) override;
    uint32_t set_param(divert_handle handle, divert_param param, uint64_t value) override;
    uint32_t recv(divert_handle handle, std::span<uint8_t> buffer, uint32_t& length,
                  divert_address& address) override;
    uint32_t send(divert_handle handle, std::span<const uint8_t> packet, const divert_address& address) override;
    uint32_t shutdown(divert_handle handle, divert_shutdown how) override;
    uint32_t close(divert_handle handle) override;

    // Every later open fails with `error` (0: opens succeed again).
    void fail_open_with(uint32_t error);
    // Queues a packet for the newest open handle when its filter selects it;
    // false when none is open or the filter lets the packet by.
    bool push_packet(std::span<const uint8_t> bytes, const divert_address& address);
    // Waits until at least `count` packets were sent; returns them all.
    std::vector<packet> wait_for_sent(size_t count, std::chrono::milliseconds limit);

    std::vector<open_call> opens() const;
    // A parameter as last set on the newest handle, 0 when never set.
    uint64_t param(divert_param which) const;
    size_t open_handle_count() const;
    // Frees closed handles and the records of opens and sends; no call may be
    // waiting on the driver.
    void release_history();

private:
    struct handle_state {
        explicit handle_state(filter_program f) : filter(std::move(f)) {}
        filter_program filter;
        std::deque<packet> queue;
        uint64_t params[3] = {};
        bool receive_shut = false;
        bool send_shut = false;
        bool closed = false;
    };
    handle_state* find_locked(divert_handle handle);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t open_error_ = 0;
    std::vector<open_call> opens_;
    // Kept until the driver goes: a receive may still wait on a closed handle.
    std::vector<std::unique_ptr<handle_state>> handles_;
    std::vector<packet> sent_;
};

}  // namespace vqb
