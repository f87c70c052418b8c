// What the engine does to flows it does not let through: a TCP reset in
// answer to a blocked connection's first packet, and the STUN test.
#pragma once

#include <cstdint>

#include "engine/engine_context.h"
#include "engine/packet_view.h"

namespace vqb {

// Sends the application a RST+ACK from the blocked destination (sequence 0,
// acknowledging the packet's sequence + 1). False when none was sent.
bool inject_tcp_reset(const engine_context& context, const packet_view& blocked, const divert_address& address);

// Whether the datagram is a STUN message of a program in the STUN list (the
// caller drops it); such a datagram is reported once as blocked.
bool block_stun_packet(const packet_view& datagram, uint32_t packet_pid);

}  // namespace vqb
