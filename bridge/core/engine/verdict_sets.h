// Verdicts per source port (TCP and UDP, IPv4 and IPv6 share them): four sets
// of 65536 bits, changed with atomic operations and read without a lock, so
// packets of decided flows cost one bit test.
#pragma once

#include <cstdint>

namespace vqb {

enum class verdict_set { decided, direct, proxied, blocked };

bool port_in(verdict_set set, uint16_t port);
void set_port(verdict_set set, uint16_t port);

void record_direct(uint16_t port);
void record_proxy(uint16_t port);
void record_block(uint16_t port);
void forget_port(uint16_t port);

// What a stop clears: the decided and direct sets.
void clear_decided_and_direct();

}  // namespace vqb
