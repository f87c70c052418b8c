// Test helper (Linux): the sent packets as scapy reads them, one line each,
// "in "/"out " (the address record's direction) and then the verifier's answer:
// "ok <fields>" when scapy parses the packet and agrees with every checksum,
// else "bad: <reason>"; with `udp_data`, UDP lines end in " data=" and the
// payload in hex. One verifier run per call.
#pragma once

#include <string>
#include <vector>

#include "testing/engine_harness.h"

namespace vqb {

std::vector<std::string> scapy_read(const std::vector<engine_harness::sent_packet>& packets, bool udp_data = false);

}  // namespace vqb
