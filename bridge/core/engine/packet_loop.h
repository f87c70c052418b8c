// The packet thread: receives every packet the filter selects and hands it to
// handle_packet, until the library stops or the handle is closed.
#pragma once

#include <cstdint>
#include <span>

#include "divert/divert_address.h"
#include "divert/divert_driver.h"

namespace vqb {

// The diversion handle the running library opened (nullptr while stopped).
divert_handle current_divert_handle();
void set_current_divert_handle(divert_handle handle);

void packet_loop_thread();

// One received packet. The packet engine decides and rewrites here; until it
// is built every packet is re-injected unchanged.
void handle_packet(std::span<uint8_t> packet, divert_address& address);

}  // namespace vqb
