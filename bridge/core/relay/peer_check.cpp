/*
 * Reduces a socket address to a host-order port and raw address bytes, then compares those bytes
 * with loopback and both addresses of a flow's entry.
 */
#include "relay/peer_check.h"

#include <algorithm>
#include <cstring>

namespace vqb {

namespace {

bool is_loopback(const ip_address& a, bool ipv6) {
    if (!ipv6) return a[0] == 127;
    static constexpr ip_address v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a == v6_loopback;
}

bool same_address(const ip_address& a, const ip_address& b, bool ipv6) {
    // For IPv4 the last 12 bytes are ignored, whatever they hold.
    return std::equal(a.begin(), a.begin() + (ipv6 ? 16 : 4), b.begin());
}

}  // namespace

std::pair<uint16_t, ip_address> peer_port_and_address(const sockaddr_storage& peer) {
    ip_address address{};
    uint16_t port = 0;
    if (peer.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &peer, sizeof v6);
        std::memcpy(address.data(), &v6.sin6_addr, 16);
        // Each family other than AF_INET6 is read as IPv4.
        port = ntohs(v6.sin6_port);
    } else {
        sockaddr_in v4;
        std::memcpy(&v4, &peer, sizeof v4);
        std::memcpy(address.data(), &v4.sin_addr, 4);
        port = ntohs(v4.sin_port);
    }
    return {port, address};
}

bool peer_belongs_to(const connection_info& entry, const ip_address& peer, bool ipv6) {
    return is_loopback(peer, ipv6) || same_address(peer, entry.client_address, ipv6) ||
           same_address(peer, entry.real_destination, ipv6);
}

}  // namespace vqb
