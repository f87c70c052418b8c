// The destination of one client request, in the forms the routing decision,
// the node and a direct connection need.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "acl/acl_decide.h"
#include "relay/server_header.h"
#include "relay/socks5_messages.h"

struct tcp_destination {
    node_address node;   // as the node receives it
    uint16_t port = 0;   // host order
    std::string name;    // the name the client gave; empty for an address
    std::string known_name;  // the cached name of an address; empty when none
    bool is_ip = false;  // an address, or a name that is an address literal
    sockaddr_storage ip{};   // that address with the port
    std::string text;    // name or address text, for log lines
};

// A SOCKS5 CONNECT destination. An address whose name the DNS cache knows
// goes to the node as that name.
tcp_destination destination_from_socks5(const socks5_request& req);

// The host of an HTTP request (always sent to the node as a name).
tcp_destination destination_from_http(std::string_view host, uint16_t port);

// The routing query for the destination, pointing into `d` and `scratch`.
acl_query destination_query(const tcp_destination& d, sockaddr_storage* scratch);

// acl_decide and acl_route_flags for the destination.
acl_result route_destination(const tcp_destination& d);
