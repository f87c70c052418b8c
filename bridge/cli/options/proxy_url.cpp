/*
 * Splits a proxy URL into host and port, refusing it at the first part that does not fit. The host
 * text is not examined beyond its length and the "@" test.
 */
#include "proxy_url.h"

#include "text/ascii.h"

namespace vqcli {

std::optional<proxy_address> parse_proxy_url(std::string_view url) {
    std::string_view address = url;
    if (const size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        const std::string_view scheme = url.substr(0, scheme_end);
        if (scheme.empty() || scheme.size() > 15 || !equal_ignoring_case(scheme, "socks5")) return std::nullopt;
        address = url.substr(scheme_end + 3);
    }
    if (address.empty() || address.find('@') != std::string_view::npos) return std::nullopt;

    // The last colon separates the port, so "[::1]:1080" gives the host "[::1]".
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view host = address.substr(0, colon);
    const std::string_view port_text = address.substr(colon + 1);
    if (host.size() > 255 || port_text.empty()) return std::nullopt;

    uint32_t port = 0;
    for (char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so port is at most 65535 before the next multiplication and
        // cannot overflow: "65536" is refused at its last digit.
        if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    return proxy_address{std::string(host), static_cast<uint16_t>(port)};
}

}  // namespace vqcli
