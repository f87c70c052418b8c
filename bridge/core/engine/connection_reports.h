// Connection reports: one callback per new connection of a program the rules
// name, with the route taken; the report list keeps the same connection from
// being reported twice.
#pragma once

#include <cstdint>
#include <span>

#include "engine/packet_view.h"
#include "policy/route_decision.h"

namespace vqb {

// After a decision of the engine.
void report_decision(const packet_view& packet, const route_decision& decision);
// A DNS query that is passed: reported as direct.
void report_direct_connection(const packet_view& packet, uint32_t packet_pid);
// A STUN request that is dropped; the program needs no rule naming it.
void report_blocked_stun(const packet_view& packet, uint32_t pid, owner_source source, const char* program_path);

// The destination as reports show it: the address, or "name (address)" when a
// DNS answer named it.
void format_destination(const packet_view& packet, std::span<char, 320> out);

}  // namespace vqb
