// The packet thread: receives every packet the filter selects and hands it to
// the packet engine (handle_packet), until the library stops or the handle is closed.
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

}  // namespace vqb
