// The plaintext that opens every connection to the node: the authentication
// block (0xFF, total, user, password) and the destination address.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct node_request {
    std::string user;      // user text as sent ("base" or "base$client")
    std::string password;
    int address_type = 0;  // 1 IPv4, 3 name, 4 IPv6
    std::string host;      // dotted IPv4, IPv6 text, or the name as sent
    std::array<uint8_t, 16> address{};  // IPv4 (first 4) or IPv6 bytes
    uint16_t port = 0;
};

enum class parse_status { complete, need_more, malformed };

// Reads one request from the front of `in`; on `complete` also gives how
// many bytes it took (the rest is the client's first data).
parse_status parse_node_request(std::span<const uint8_t> in, node_request& out, size_t& consumed);

// The socket address of an IPv4 or IPv6 request (address types 1 and 4);
// false for a name.
bool request_address(const node_request& request, sockaddr_storage* address, socklen_t* length);

// The node's credentials check. An unset field accepts anything; a set user
// accepts that user text alone or followed by "$" and a client name.
struct node_credentials {
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool accepts(const node_request& request) const;
};
