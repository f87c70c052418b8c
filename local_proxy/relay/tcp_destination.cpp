/*
 * Turns a client's requested host into one record that serves three readers: the node, a direct
 * connection and the routing rules. SOCKS5 names and HTTP hosts share one path, while SOCKS5
 * addresses take another that first asks the DNS cache for a name. Routing then builds a query
 * from the record and the configured modes, lets acl_decide fill in the result and passes it to
 * acl_route_flags. The query only borrows its strings and addresses, so the record and the scratch
 * address must outlive it.
 */
#include "relay/tcp_destination.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/address.h"
#include "dns/dns_cache.h"
#include "relay/relay_config.h"

namespace {

// The storage is cleared first so that no bytes of an earlier address remain, and the port is
// converted to network order here, so callers pass host order.
void set_ipv4(sockaddr_storage* out, const uint8_t addr[4], uint16_t port) {
    *out = sockaddr_storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    memcpy(&in->sin_addr, addr, 4);
    in->sin_port = htons(port);
}

void set_ipv6(sockaddr_storage* out, const uint8_t addr[16], uint16_t port) {
    *out = sockaddr_storage{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    memcpy(&in6->sin6_addr, addr, 16);
    in6->sin6_port = htons(port);
}

// Any family other than AF_INET is read as IPv6, so the address must have been set before.
std::string address_text(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    return text;
}

// The name the DNS cache holds for the address, or "".
std::string cached_name(const uint8_t* addr, bool ipv6) {
    dns_reverse_record rec;
    rec.is_ipv6 = ipv6 ? 1 : 0;
    if (ipv6) memcpy(rec.ipv6, addr, 16);
    else memcpy(&rec.ipv4, addr, 4);
    const int n = dns_reverse_lookup(&rec);
    // A result of zero or less means no name. Otherwise the length is capped at n and ends earlier
    // at a terminator, so the string never carries a trailing zero byte.
    return n > 0 ? std::string(rec.name, strnlen(rec.name, static_cast<size_t>(n))) : std::string();
}

// A name that is an address literal is the address, for routing and for a
// direct connection (so private-range checks apply to it).
tcp_destination from_name(std::string_view name, uint16_t port) {
    tcp_destination d;
    d.port = port;
    d.name = std::string(name);
    d.text = d.name;
    d.node = node_address_name(name, port);
    ip_bytes ip;
    switch (classify_ip_text(name, &ip)) {
        case 4: set_ipv4(&d.ip, ip.b.data(), port); d.is_ip = true; break;
        case 6: set_ipv6(&d.ip, ip.b.data(), port); d.is_ip = true; break;
        default: break;
    }
    return d;
}

}  // namespace

// The request must have parsed as ok: 4 or 16 bytes are copied from its address without checking
// the size. Everything kept is copied, so the result does not depend on the input buffer.
tcp_destination destination_from_socks5(const socks5_request& req) {
    if (req.atyp == kSocks5AtypName)
        return from_name(std::string_view(reinterpret_cast<const char*>(req.addr.data()), req.addr.size()), req.port);
    tcp_destination d;
    d.port = req.port;
    d.is_ip = true;
    const bool ipv6 = req.atyp == kSocks5AtypIpv6;
    if (ipv6) set_ipv6(&d.ip, req.addr.data(), req.port);
    else set_ipv4(&d.ip, req.addr.data(), req.port);
    d.text = address_text(d.ip);
    d.known_name = cached_name(req.addr.data(), ipv6);
    if (!d.known_name.empty()) d.node = node_address_name(d.known_name, req.port);
    else d.node = node_address_ip(req.addr, req.port);
    return d;
}

tcp_destination destination_from_http(std::string_view host, uint16_t port) { return from_name(host, port); }

acl_query destination_query(const tcp_destination& d, sockaddr_storage* scratch) {
    acl_query q;
    q.port = d.port;
    const relay_config& config = relay_settings();
    q.ip_mode = config.ip_acl_mode;
    q.host_mode = config.host_acl_mode;
    // In modes 3 and 4 an IPv4 address with a cached name is matched as a domain, with its real
    // address still attached. IPv6 addresses, and address literals given as names, never take this
    // path because known_name or the family rules them out.
    const bool ipv4_by_name = d.ip.ss_family == AF_INET && !d.known_name.empty() &&
                              (config.ip_acl_mode == 3 || config.ip_acl_mode == 4);
    if (!d.is_ip || ipv4_by_name) {
        // A reference, not a copy, because q.host keeps pointing at these characters after the
        // function returns.
        const std::string& name = d.is_ip ? d.known_name : d.name;
        q.addr_type = kAclAddrDomain;
        q.host = name.data();
        q.host_len = static_cast<int32_t>(name.size());
        if (d.is_ip) {
            q.addr = reinterpret_cast<const sockaddr*>(&d.ip);
        } else {
            if (dns_cache_get_sockaddr(d.name.c_str(), d.port, scratch) != 0) {
                const uint8_t any[4] = {0, 0, 0, 0};
                set_ipv4(scratch, any, d.port);
            }
            q.addr = reinterpret_cast<const sockaddr*>(scratch);
        }
        return q;
    }
    q.addr_type = d.ip.ss_family == AF_INET ? kAclAddrIpv4 : kAclAddrIpv6;
    // Addresses ask for a reverse lookup, and a name already found in the cache is handed along
    // with the query.
    q.reverse_lookup = 1;
    if (!d.known_name.empty()) {
        q.known_name = d.known_name.data();
        q.known_name_len = static_cast<int32_t>(d.known_name.size());
    }
    q.addr = reinterpret_cast<const sockaddr*>(&d.ip);
    return q;
}

acl_result route_destination(const tcp_destination& d) {
    // Declared here so that it lives until acl_decide has read the query that may point to it.
    sockaddr_storage scratch{};
    const acl_query q = destination_query(d, &scratch);
    acl_result r;
    acl_decide(&q, &r);
    acl_route_flags(&r);
    return r;
}
