// The callbacks handed to the library: each formats one line and queues it.
#pragma once

#include <cstdint>

#include "vq_bridge_core.h"

namespace vqcli {

// 0 nothing, 1 library log lines, 2 connection reports, 3 both.
void set_verbose_level(int level);

void VQBRIDGE_CALL on_bridge_log(const char* text);
void VQBRIDGE_CALL on_bridge_connection(const char* process_name, uint32_t process_id, const char* pid_source,
                                        const char* destination, uint16_t port, const char* route);

}  // namespace vqcli
