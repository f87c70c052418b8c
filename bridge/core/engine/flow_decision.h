// A new flow's decision (owner, rules, destinations that never go through a
// proxy) and, for a proxied flow, its connection entry.
#pragma once

#include <cstdint>

#include "engine/packet_view.h"
#include "policy/route_decision.h"

namespace vqb {

route_decision decide_flow(const packet_view& packet, uint32_t packet_pid);

// The owner of the packet's local endpoint: the packet's process id, else the
// system table of its transport and family (IPv4 UDP falling back to TCP when
// `tcp_fallback`). 0 when none.
uint32_t find_flow_owner(const packet_view& packet, uint32_t packet_pid, owner_source& source, bool tcp_fallback);

// The program's file name (after the last "\" or "/" of its path), or
// "unknown"; cut to 255 characters.
void program_file_name(uint32_t pid, std::span<char, 256> out);

// Creates or overwrites the entry of the packet's flow (transport and source
// port; for UDP also the destination): proxied for a proxy verdict, else a
// direct UDP destination.
void write_flow_entry(const packet_view& packet, const route_decision& decision);

}  // namespace vqb
