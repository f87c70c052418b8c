// The routing decision: for one destination, direct, through the node or
// blocked, from fixed ranges and ports, host rules, IP rules and GeoIP.
#pragma once

#include <sys/socket.h>

#include <cstdint>

// Address types, as in SOCKS5.
constexpr int32_t kAclAddrIpv4 = 1;
constexpr int32_t kAclAddrDomain = 3;
constexpr int32_t kAclAddrIpv6 = 4;

// Verdicts; every other value (-1 and 0 included) routes directly.
constexpr int32_t kAclDirect = 1;
constexpr int32_t kAclProxy = 2;
constexpr int32_t kAclBlock = 3;
constexpr int32_t kAclForward = 4;  // through the node, like kAclProxy

struct acl_query {
    int32_t addr_type = 0;       // kAclAddrIpv4, kAclAddrDomain or kAclAddrIpv6
    int32_t port = 0;            // destination port
    int32_t host_len = 0;        // length of `host` (domain names)
    int32_t is_udp = 0;          // set by the UDP relay
    int32_t ip_mode = 0;         // --ip-acl-mode
    int32_t host_mode = 0;       // --host-acl-mode
    int32_t known_name_len = 0;  // length of `known_name`
    int32_t reverse_lookup = 0;  // may ask the DNS cache for the address's name
    const char* host = nullptr;        // the domain name (not NUL-terminated)
    const char* known_name = nullptr;  // a name the caller holds for an IP destination
    const sockaddr* addr = nullptr;    // the destination, IPv4 or IPv6; required
};

struct acl_result {
    int32_t forward = 0;      // 4 for verdict 4 (no caller acts on it)
    int32_t block = 0;        // 3: refuse the destination
    int32_t direct = 0;       // 1: connect directly
    int32_t proxy = 0;        // 2: through the node (verdicts 2 and 4)
    int32_t verdict = 0;
    int32_t ip_result = 0;    // IP rule action or GeoIP answer; -1 when not asked
    int32_t host_result = 0;  // host rule action; -1 when not asked or no match
    int32_t name_len = 0;
    char name[256] = {};      // the name an IP destination was matched under
};

// Writes the verdict (not the flags: see acl_route_flags). 0, or -1 when the
// query, the result or the query's address is missing (nothing written).
// Reads --ipv6-enable from the configuration (acl_settings).
int acl_decide(const acl_query* query, acl_result* result);

// Sets the routing flags from the verdict, clearing the others: 3 block,
// 4 forward and proxy, 2 proxy, anything else direct.
void acl_route_flags(acl_result* result);

// The verdict of an IP rule action or GeoIP answer r (-1 none / not in the
// database, 0 listed without action / in the database) under an IP mode.
int acl_mode_verdict(int r, int ip_mode);

// 1 for loopback, private and link-local addresses (127.0.0.0 itself is not
// one), else 0.
int is_private_addr(const sockaddr* addr);
