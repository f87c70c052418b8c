// Small types every part that handles flows shares.
#pragma once

#include <array>
#include <cstdint>

namespace vqb {

enum class transport { tcp, udp };
enum class ip_family : uint8_t { v4, v6 };

// 16 bytes of an IPv6 address; an IPv4 address uses the first 4 (network order).
using ip_address = std::array<uint8_t, 16>;

}  // namespace vqb
