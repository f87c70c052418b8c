/*
 * Keeps one map from address bytes to a host name: the two add functions write it, the reverse
 * lookup reads it and the free function empties it. A later name for the same address replaces the
 * earlier one, and the ignored third argument means that entries do not expire.
 */
#include "acl_test_fake_dns.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "dns_cache.h"

namespace {

std::map<std::string, std::string>& names() {
    static std::map<std::string, std::string> m;
    return m;
}

// The family's digit and the address bytes.
std::string key_of(char family, const void* bytes, size_t n) {
    std::string key(1, family);
    key.append(static_cast<const char*>(bytes), n);
    return key;
}

}  // namespace

void dns_cache_add_a(const char* name, uint32_t ipv4, uint32_t) {
    if (name && *name && ipv4 != 0) names()[key_of('4', &ipv4, 4)] = name;
}

void dns_cache_add_aaaa(const char* name, const uint8_t ipv6[16], uint32_t) {
    if (name && *name && ipv6) names()[key_of('6', ipv6, 16)] = name;
}

void dns_cache_free() { names().clear(); }

int dns_reverse_lookup(dns_reverse_record* rec) {
    if (!rec) return 0;
    const std::string key = rec->is_ipv6 ? key_of('6', rec->ipv6, 16) : key_of('4', &rec->ipv4, 4);
    const auto it = names().find(key);
    if (it == names().end()) return 0;
    // Cuts a long name so that the terminating zero fits; the result is the length after the cut.
    const size_t n = std::min(it->second.size(), sizeof rec->name - 1);
    memcpy(rec->name, it->second.data(), n);
    rec->name[n] = '\0';
    return static_cast<int>(n);
}
