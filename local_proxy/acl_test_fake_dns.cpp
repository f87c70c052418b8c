#include "acl_test_fake_dns.h"

#include <cstring>
#include <map>
#include <string>

#include "address.h"
#include "dns_cache.h"

namespace {

// Key: "4" or "6" and the address bytes.
std::map<std::string, std::string>& names() {
    static std::map<std::string, std::string> m;
    return m;
}

}  // namespace

void fake_dns_reverse_set(const std::string& address, const std::string& name) {
    ip_bytes ip;
    const int family = classify_ip_text(address, &ip);
    if (family < 0) return;
    names()[std::to_string(family) + std::string(reinterpret_cast<const char*>(ip.b.data()), family == 4 ? 4 : 16)] = name;
}

void fake_dns_reverse_clear() { names().clear(); }

int dns_reverse_lookup(dns_reverse_record* rec) {
    if (!rec) return 0;
    const std::string key = rec->is_ipv6 ? "6" + std::string(reinterpret_cast<const char*>(rec->ipv6), 16)
                                         : "4" + std::string(reinterpret_cast<const char*>(&rec->ipv4), 4);
    const auto it = names().find(key);
    if (it == names().end()) return 0;
    const size_t n = std::min(it->second.size(), sizeof rec->name - 1);
    memcpy(rec->name, it->second.data(), n);
    rec->name[n] = '\0';
    return static_cast<int>(n);
}
