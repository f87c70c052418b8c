// Which peers the relays serve. A relay port is open to the whole network, so
// a peer is served only when it belongs to the flow whose entry its port
// names: the entry's client address, its real destination (the packet engine
// swaps the addresses of redirected packets) or loopback (a flow's first
// datagram arrives from the client's own address on loopback). A host that
// merely guesses a client port is turned away.
#pragma once

#include <cstdint>
#include <utility>

#include "base/net_types.h"
#include "base/socket_headers.h"
#include "engine/connection_table.h"

namespace vqb {

// The port (host order) and address of an IPv4 or IPv6 socket address; an
// IPv4 address fills the first 4 bytes.
std::pair<uint16_t, ip_address> peer_port_and_address(const sockaddr_storage& peer);

bool peer_belongs_to(const connection_info& entry, const ip_address& peer, bool ipv6);

}  // namespace vqb
