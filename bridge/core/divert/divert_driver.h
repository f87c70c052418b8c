// The narrow interface over the diversion driver: open a handle with a filter,
// tune its queue, receive and re-inject packets, shut it down and close it.
// Every call answers 0 or the Windows error code of its failure.
#pragma once

#include <cstdint>
#include <span>

#include "divert/divert_address.h"
#include "divert/packet_headers.h"

namespace vqb {

using divert_handle = void*;  // nullptr is no handle

class divert_driver {
public:
    virtual ~divert_driver() = default;
    virtual uint32_t open(const char* filter, divert_layer layer, int16_t priority, uint64_t flags,
                          divert_handle& handle) = 0;
    virtual uint32_t set_param(divert_handle handle, divert_param param, uint64_t value) = 0;
    // Blocks until a packet arrives or the handle is shut down or closed.
    virtual uint32_t recv(divert_handle handle, std::span<uint8_t> buffer, uint32_t& length,
                          divert_address& address) = 0;
    virtual uint32_t send(divert_handle handle, std::span<const uint8_t> packet, const divert_address& address) = 0;
    virtual uint32_t shutdown(divert_handle handle, divert_shutdown how) = 0;
    virtual uint32_t close(divert_handle handle) = 0;
    // The kit's packet parser and checksum helper; our own unless the
    // platform's kit provides them. Checksums also mark the address record's
    // checksums valid.
    virtual bool parse(std::span<const uint8_t> packet, packet_headers& out);
    virtual bool calc_checksums(std::span<uint8_t> packet, divert_address& address);
};

// The driver the library uses: the platform's, unless a test set its own.
divert_driver& divert();
void set_divert_driver(divert_driver* driver);  // nullptr restores the platform's
divert_driver& platform_divert_driver();
// At unload, once nothing uses the driver: frees what the platform's driver holds.
void release_platform_divert_driver();

}  // namespace vqb
