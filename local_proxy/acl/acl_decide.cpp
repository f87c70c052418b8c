/*
 * Decides a destination's route in fixed stages, the first that applies ending the decision: local
 * addresses and special ports, host rules for domain names, the IPv6 switch, host rules for a name
 * known for the address, then IP rules and GeoIP. Each rule stage yields a number that a mode
 * table turns into a verdict. The verdict and the routing flags are set by separate functions, so
 * acl_route_flags has to run after acl_decide.
 */
#include "acl/acl_decide.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "dns/dns_cache.h"
#include "acl/geoip_acl.h"
#include "acl/host_acl.h"
#include "acl/ip_acl.h"
#include "acl/acl_config.h"

namespace {

constexpr size_t kMaxName = 255;

// Both mode tables have one shape: a mode sends listed destinations (r = 0)
// one way and unlisted ones (r < 0) the other; an explicit action n > 0 wins.
// `listed` is 1 or 2, or 0 for a mode that decides nothing (all direct).
int verdict_for(int r, int listed) {
    if (r > 0) return r;
    if (r == 0) return listed;
    // An unlisted destination takes the opposite route: with listed = 2, r = -1 gives 1. With
    // listed = 0 it stays -1, which routes directly as 0 does.
    return listed == kAclDirect ? kAclProxy : listed == kAclProxy ? kAclDirect : -1;
}

int host_mode_listed(int host_mode) {
    if (host_mode == 1) return kAclDirect;
    if (host_mode == 0 || host_mode == 2) return kAclProxy;
    return 0;
}

int ip_mode_listed(int ip_mode) {
    if (ip_mode == 1 || ip_mode == 3) return kAclDirect;
    if (ip_mode == 0 || ip_mode == 2 || ip_mode == 4) return kAclProxy;
    return 0;
}

// The name the DNS cache holds for the address; its length, or 0.
size_t cached_name(const sockaddr* addr, char (&out)[kMaxName + 1]) {
    dns_reverse_record rec;
    if (addr->sa_family == AF_INET) {
        rec.ipv4 = reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr;
    } else if (addr->sa_family == AF_INET6) {
        rec.is_ipv6 = 1;
        memcpy(rec.ipv6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    } else {
        return 0;
    }
    const int n = dns_reverse_lookup(&rec);
    if (n <= 0) return 0;
    // Limits the copy by the reported length, the room in `out` less its terminator, and the first
    // NUL within the record's own buffer.
    const size_t len = std::min({static_cast<size_t>(n), kMaxName, strnlen(rec.name, sizeof rec.name)});
    memcpy(out, rec.name, len);
    out[len] = '\0';
    return len;
}

}  // namespace

int acl_mode_verdict(int r, int ip_mode) { return verdict_for(r, ip_mode_listed(ip_mode)); }

int is_private_addr(const sockaddr* addr) {
    if (!addr) return 0;
    if (addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
        // The address is in network order, so a[0] is the first number of the dotted text on any
        // host.
        const uint32_t v = (uint32_t{a[0]} << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
        // The mask 0xF0 accepts second numbers 16 to 31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
        return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
               (a[0] == 169 && a[1] == 254) || (a[0] == 127 && v != 0x7F000000u);
    }
    if (addr->sa_family == AF_INET6) {
        const uint8_t* a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
        static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // The masks test fe80::/10 and fc00::/7: 0xbf & 0xC0 is 0x80, so febf:: is link-local, but
        // 0xc0 & 0xC0 is not, so fec0:: is outside.
        return memcmp(a, loopback, 16) == 0 || (a[0] == 0xfe && (a[1] & 0xC0) == 0x80) || (a[0] & 0xFE) == 0xfc;
    }
    return 0;
}

void acl_route_flags(acl_result* result) {
    if (!result) return;
    result->forward = result->block = result->direct = result->proxy = 0;
    switch (result->verdict) {
        case kAclBlock: result->block = 3; break;
        case kAclForward: result->forward = 4; result->proxy = 2; break;
        case kAclProxy: result->proxy = 2; break;
        default: result->direct = 1; break;
    }
}

int acl_decide(const acl_query* q, acl_result* result) {
    if (!q || !result || !q->addr) return -1;
    result->ip_result = -1;
    result->host_result = -1;

    // Comes before the UDP 5353 check, so multicast DNS traffic to a private address goes direct
    // instead of being blocked.
    if (is_private_addr(q->addr) || q->port == 53) {
        result->verdict = kAclDirect;
        return 0;
    }
    if (q->is_udp && q->port == 5353) {
        result->verdict = kAclBlock;
        return 0;
    }
    if (q->addr_type == kAclAddrDomain) {
        if (q->host && q->host_len >= 1) result->host_result = host_acl_match(q->host, static_cast<size_t>(q->host_len));
        result->verdict = verdict_for(result->host_result, host_mode_listed(q->host_mode));
        return 0;
    }
    // Stands before the name lookup, so with IPv6 off even a name with a blocking rule leaves the
    // address direct.
    if (q->addr_type == kAclAddrIpv6 && !acl_settings().ipv6_enable) {
        result->verdict = kAclDirect;
        return 0;
    }

    char name[kMaxName + 1] = {};
    size_t name_len = 0;
    // A name from the caller rules out the cache, even when no host rule matches that name.
    if (q->known_name && q->known_name_len >= 1) {
        name_len = std::min(static_cast<size_t>(q->known_name_len), kMaxName);
        memcpy(name, q->known_name, name_len);
    } else if (q->reverse_lookup) {
        name_len = cached_name(q->addr, name);
    }
    const auto keep_name = [&] {
        memcpy(result->name, name, name_len);
        result->name[name_len] = '\0';
        result->name_len = static_cast<int32_t>(name_len);
    };
    if (name_len > 0) {
        result->host_result = host_acl_match(name, name_len);
        // 0 counts as a match: the name is listed without an action, and the host mode decides.
        // Only a negative result goes on to the IP rules.
        if (result->host_result >= 0) {
            result->verdict = verdict_for(result->host_result, host_mode_listed(q->host_mode));
            keep_name();
            return 0;
        }
    }

    int r = -1;
    if (q->addr->sa_family == AF_INET) r = ip_acl_lookup(reinterpret_cast<const sockaddr_in*>(q->addr)->sin_addr.s_addr);
    if (r < 0) r = vq_ipgeo_acl_action(q->addr);  // IPv6, no IPv4 rule, or a negative action
    result->ip_result = r;
    result->verdict = acl_mode_verdict(r, q->ip_mode);
    // The name is reported although it did not decide the route.
    if (name_len > 0) keep_name();
    return 0;
}
