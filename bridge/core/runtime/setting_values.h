// The values of the host's settings, as every part reads them, and the plain
// stores that hold them. Flags are read lock-free; the process lists and the
// DNS-over-HTTPS address list are read under the rules lock (functions marked
// _locked expect it held, shared is enough). The host's setters, which also
// bring along what depends on a value, are control/settings.h.
#pragma once

#include <cstdint>
#include <memory>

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

void store_localhost_via_proxy(bool enabled);
void store_capture_loopback(bool enabled);
// The flag, and the process list (emptied when the flag is off); takes the rules lock.
void store_block_stun(bool enabled, const char* processes);
void store_socks5_app_info(bool enabled);
void store_traffic_logging(bool enabled);
// Takes the rules lock.
void store_whitelist(const char* processes);
// Puts a heap copy of the address list (or none) and the process list in
// place; returns the previous address list, for the caller to free once the
// lock is released.
std::unique_ptr<char[]> replace_doh_block_locked(std::unique_ptr<char[]> addresses, const char* processes);

// The host's own process: its traffic is never redirected. Set at load.
uint32_t own_process_id();
void set_own_process_id(uint32_t pid);

}  // namespace vqb
