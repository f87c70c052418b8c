// The --proxy URL: [socks5://]host:port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vqcli {

struct proxy_address {
    std::string host;
    uint16_t port = 0;
};

// Refuses another scheme, user information, a missing or empty host, and a
// port that is missing, not a plain decimal number or outside 1..65535.
std::optional<proxy_address> parse_proxy_url(std::string_view url);

}  // namespace vqcli
