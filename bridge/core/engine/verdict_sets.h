// Verdicts per transport and source port (IPv4 and IPv6 share them): four sets
// of 65536 bits for TCP and four for UDP, changed with atomic operations and
// read without a lock, so packets of decided flows cost one bit test. TCP and
// UDP never share a decision.
#pragma once

#include <cstdint>

#include "base/net_types.h"

namespace vqb {

enum class verdict_set { decided, direct, proxied, blocked };

bool port_in(transport proto, verdict_set set, uint16_t port);
void set_port(transport proto, verdict_set set, uint16_t port);

void record_direct(transport proto, uint16_t port);
void record_proxy(transport proto, uint16_t port);
void record_block(transport proto, uint16_t port);
void forget_port(transport proto, uint16_t port);

// Between runs: every set of both transports is emptied, so no port keeps a
// redirection whose connection entry is gone.
void clear_all_verdicts();

}  // namespace vqb
