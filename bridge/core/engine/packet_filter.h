// The diversion filter: outbound TCP and UDP, the relay ports' traffic, and
// DNS answers; with loopback capture also loopback traffic to and from the
// relay ports.
#pragma once

#include <array>

namespace vqb {

inline constexpr int tcp_relay_port = 34010;
inline constexpr int udp_relay_port = 34011;

std::array<char, 1024> build_packet_filter(bool capture_loopback);

}  // namespace vqb
