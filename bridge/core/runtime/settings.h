// Settings the host writes through the setters at any time. Flags are read
// lock-free; the process lists and the DNS-over-HTTPS address list are read
// under the rules lock (functions marked _locked expect it held, shared is enough).
#pragma once

#include <cstdint>

namespace vqb {

bool localhost_via_proxy();
bool capture_loopback();
bool stun_blocking();
bool socks5_app_info();
bool traffic_logging();

const char* stun_processes_locked();
const char* whitelist_locked();
const char* doh_processes_locked();
const char* doh_addresses_locked();  // nullptr when none is set
bool doh_addresses_present_locked();

// The host's setters.
void set_localhost_via_proxy(int32_t enabled);
void set_capture_loopback(int32_t enabled);
void set_block_stun(int32_t enabled, const char* processes);
void set_block_doh(const char* addresses, const char* processes);
void set_socks5_app_info(int32_t enabled);
void set_traffic_logging_enabled(int32_t enabled);
void set_whitelist_processes(const char* processes);

// The host's own process: its traffic is never redirected. Set at load.
uint32_t own_process_id();
void set_own_process_id(uint32_t pid);

}  // namespace vqb
