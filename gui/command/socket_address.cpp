#include "command/socket_address.h"

#include <array>
#include <string>

namespace qmvacc {

namespace {

// Decimal digits only, at most `max`.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
    asio::ip::address_v4::bytes_type bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::size_t dot = text.find('.');
        const std::string_view part = i + 1 < bytes.size() ? text.substr(0, dot) : text;
        if ((i + 1 < bytes.size()) == (dot == std::string_view::npos)) return std::nullopt;
        if (part.size() > 1 && part[0] == '0') return std::nullopt;
        const auto value = parse_decimal(part, 255);
        if (!value) return std::nullopt;
        bytes[i] = static_cast<unsigned char>(*value);
        if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
    }
    return asio::ip::address_v4(bytes);
}

}  // namespace

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_decimal(text.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        asio::error_code ec;
        const auto address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return asio::ip::udp::endpoint(address, static_cast<unsigned short>(*port));
    }
    const auto address = parse_ipv4(host);
    if (!address) return std::nullopt;
    return asio::ip::udp::endpoint(*address, static_cast<unsigned short>(*port));
}

}  // namespace qmvacc
