// Test helper: a diversion driver whose sends go nowhere (counted), for
// benchmarks and fuzzing of the engine's own work.
#pragma once

#include <cstdint>
#include <span>

#include "divert/divert_driver.h"

namespace vqb {

class discard_driver final : public divert_driver {
public:
    uint32_t open(const char*, divert_layer, int16_t, uint64_t, divert_handle& handle) override {
        handle = this;
        return 0;
    }
    uint32_t set_param(divert_handle, divert_param, uint64_t) override { return 0; }
    uint32_t recv(divert_handle, std::span<uint8_t>, uint32_t&, divert_address&) override {
        return 6;  // the handle is gone: nothing is ever received
    }
    uint32_t send(divert_handle, std::span<const uint8_t> packet, const divert_address&) override {
        ++sends;
        last_length = packet.size();
        return 0;
    }
    uint32_t shutdown(divert_handle, divert_shutdown) override { return 0; }
    uint32_t close(divert_handle) override { return 0; }

    uint64_t sends = 0;
    size_t last_length = 0;
};

}  // namespace vqb
