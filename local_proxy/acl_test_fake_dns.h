// Stand-in for velbo's DNS cache in the routing decision's test and
// benchmark: the cache's own entry points that they use, with the cache's
// signatures, keeping only the map from addresses back to names. Linked only
// into those two programs; the real cache replaces it unchanged.
#pragma once

#include <cstdint>

// The address is mapped back to the name (the name's own answers are not kept).
void dns_cache_add_a(const char* name, uint32_t ipv4, uint32_t ttl);
void dns_cache_add_aaaa(const char* name, const uint8_t ipv6[16], uint32_t ttl);
void dns_cache_free();
