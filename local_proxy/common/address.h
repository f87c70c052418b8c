// Address texts and socket addresses.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string_view>

// Parsed form of an IPv4 (first 4 bytes used) or IPv6 literal, in network order.
struct ip_bytes {
    std::array<uint8_t, 16> b{};
};

// Dotted IPv4: exactly four decimal parts, each at most 255; an empty part
// before a "." reads as 0, the last part needs a digit.
bool parse_ipv4_text(std::string_view text, uint8_t out[4]);
// RFC 4291 text forms, including one "::" and a trailing dotted IPv4 address.
bool parse_ipv6_text(std::string_view text, uint8_t out[16]);
// 4 or 6 for an IPv4 or IPv6 literal (address in `out`), else -1.
int classify_ip_text(std::string_view text, ip_bytes* out);

// Fills `storage` from a literal or, when `resolve` is set, through getaddrinfo.
// 0 on success; -1 bad arguments, lookup failure or not allowed to resolve;
// -2 the resolver returned nothing; -3 no IPv4 or IPv6 entry.
int get_sockaddr(const char* host, const char* port, sockaddr_storage* storage, int ipv6_first, int resolve);

socklen_t sockaddr_len(const sockaddr* addr);   // 16 for IPv4, 28 for IPv6, else 0
uint16_t sockaddr_port(const sockaddr* addr);   // host order; 0 for other families

// True when both are IPv4 or both IPv6 with the same address and port.
bool same_socket_address(const sockaddr_storage& a, const sockaddr_storage& b);
