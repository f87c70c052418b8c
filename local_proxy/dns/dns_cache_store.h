// The cache tables' operations for code that already holds the cache lock
// (every public cache function takes it once, then works through these).
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "dns/dns_cache.h"

std::mutex& dns_cache_mutex();
uint64_t dns_cache_now_ms();

// `addr` holds 4 (A) or 16 (AAAA) bytes in network order.
void dns_cache_insert(std::string_view name, uint16_t type, uint32_t ttl, const uint8_t* addr);
void dns_reverse_insert_v4(uint32_t ipv4, std::string_view name, uint32_t ttl);
void dns_reverse_insert_v6(const uint8_t ipv6[16], std::string_view name, uint32_t ttl);
int dns_cache_lookup_locked(std::string_view name, uint16_t type, dns_lookup_result* out);
