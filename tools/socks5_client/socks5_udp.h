// The UDP side of the SOCKS5 test client (RFC 1928 section 7): the UDP
// ASSOCIATE request on a control connection, datagrams with the SOCKS5 UDP
// header, and a socket that exchanges them with the proxy's relay under
// deadlines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "socks5_client.h"

namespace socks5 {

// RSV, FRAG and the address of `host` (as address_bytes), then `data`.
bytes udp_datagram(std::string_view host, uint16_t port, std::span<const uint8_t> data, uint8_t frag = 0);

struct udp_reply {
    uint8_t frag = 0;
    uint8_t address_type = 0;
    std::string host;  // IP text, or the name
    uint16_t port = 0;
    bytes data;
};
// nullopt when the header is cut short or its address type unknown.
std::optional<udp_reply> parse_udp_datagram(std::span<const uint8_t> datagram);

// Runs the opening with UDP ASSOCIATE on `control` (which must stay open for
// the association's life); the relay's address from the reply ("127.0.0.1"
// and its port), or nullopt with `error` set.
std::optional<std::pair<std::string, uint16_t>> udp_associate(tcp_stream& control, const connect_options& options,
                                                              milliseconds deadline, std::string* error);

// A UDP socket connected to the relay.
class udp_endpoint {
public:
    static std::optional<udp_endpoint> open(const std::string& relay_host, uint16_t relay_port);
    udp_endpoint(udp_endpoint&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    udp_endpoint& operator=(udp_endpoint&& other) noexcept;
    ~udp_endpoint();
    bool send(std::span<const uint8_t> datagram);
    // The next datagram (at most 65535 bytes); nullopt at the deadline.
    std::optional<bytes> receive(milliseconds deadline);
    // The local port, as the relay sees it.
    uint16_t local_port() const;
    int fd() const { return fd_; }

private:
    explicit udp_endpoint(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace socks5
