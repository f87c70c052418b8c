// The TCP and UDP paths of the engine, both families and both directions.
#pragma once

#include "divert/divert_address.h"
#include "engine/engine_context.h"
#include "engine/packet_view.h"

namespace vqb {

inline constexpr uint16_t dns_port = 53;

void handle_tcp(const engine_context& context, packet_view& packet, divert_address& address);
void handle_udp(const engine_context& context, packet_view& packet, divert_address& address);

// A query to port 53 (either transport): remembered, answered from the cache
// when it can be (the query is then dropped), else passed; a query of a
// program here (outbound, loopback included) is also reported as direct and
// its port recorded direct, one from another host (inbound) neither.
void handle_dns_query(const engine_context& context, packet_view& packet, divert_address& address);

}  // namespace vqb
