// Numeric socket addresses: "a.b.c.d:port" or "[ipv6]:port", no name lookup.
#pragma once

#include <asio/ip/udp.hpp>

#include <optional>
#include <string_view>

namespace qmvacc {

// Dotted decimal IPv4 (four parts, no leading zeros) or a bracketed IPv6
// address, then ":" and a decimal port; nullopt for anything else.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

}  // namespace qmvacc
