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

// The host's own process: its traffic is never redirected. Set at load.
uint32_t own_process_id();
void set_own_process_id(uint32_t pid);

}  // namespace vqb
