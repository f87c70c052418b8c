// Which process owns a flow's local endpoint, and that process's image path,
// with the two caches: IPv4 owners for 30 s (PID cache, under the connection
// lock) and image paths for 120 s (process-name cache, its own lock).
#pragma once

#include <cstdint>
#include <span>

#include "owner/owner_tables.h"

namespace vqb {

// Process id owning the local endpoint, or 0. Addresses in network order,
// ports in host order.
uint32_t lookup_pid_tcp4(uint32_t address, uint16_t port);
uint32_t lookup_pid_udp4(uint32_t address, uint16_t port);
uint32_t lookup_pid_tcp6(const uint8_t address[16], uint16_t port);
uint32_t lookup_pid_udp6(const uint8_t address[16], uint16_t port);

// The process's full image path; false when it cannot be had.
bool get_process_path(uint32_t pid, std::span<char, 1024> out);

uint32_t pid_cache_get(uint32_t address, uint16_t port, transport protocol);
void pid_cache_put(uint32_t address, uint16_t port, uint32_t pid, transport protocol);
// Frees the entries stored more than `max_age_ms` ago.
void pid_cache_sweep(uint64_t max_age_ms);
void pid_cache_clear();

void process_name_cache_clear();

// nullptr restores the platform's tables.
void set_owner_tables(owner_tables* tables);

}  // namespace vqb
