#include <cstring>

#include "base/platform.h"
#include "base/socket_headers.h"

namespace vqb {

lookup_status lookup_first_ipv4(const char* host, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return lookup_status::failed;
    lookup_status status = lookup_status::no_ipv4;
    if (result->ai_family == AF_INET && result->ai_addr != nullptr) {
        sockaddr_in sin;
        std::memcpy(&sin, result->ai_addr, sizeof sin);
        address = sin.sin_addr.s_addr;
        status = lookup_status::found;
    }
    freeaddrinfo(result);
    return status;
}

bool parse_ipv6_text(const char* text, uint8_t out[16]) { return inet_pton(AF_INET6, text, out) == 1; }

void format_ipv6_text(const uint8_t address[16], std::span<char, 46> out) {
    if (inet_ntop(AF_INET6, address, out.data(), static_cast<socklen_t>(out.size())) == nullptr) out[0] = '\0';
}

}  // namespace vqb
