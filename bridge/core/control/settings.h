// The host's setters. Each stores its value (runtime/setting_values.h, where
// every part reads it) and brings along what depends on it: the rules-active
// flag follows the DNS-over-HTTPS list, and turning traffic logging off
// empties the report list.
#pragma once

#include <cstdint>

namespace vqb {

void set_localhost_via_proxy(int32_t enabled);
void set_capture_loopback(int32_t enabled);
void set_block_stun(int32_t enabled, const char* processes);
void set_block_doh(const char* addresses, const char* processes);
void set_socks5_app_info(int32_t enabled);
void set_traffic_logging_enabled(int32_t enabled);
void set_whitelist_processes(const char* processes);

}  // namespace vqb
