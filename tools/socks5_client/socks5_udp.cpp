#include "socks5_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "sockets.h"

namespace socks5 {

bytes udp_datagram(std::string_view host, uint16_t port, std::span<const uint8_t> data, uint8_t frag) {
    bytes out{0x00, 0x00, frag};
    const bytes address = address_bytes(host, port);
    out.insert(out.end(), address.begin(), address.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<udp_reply> parse_udp_datagram(std::span<const uint8_t> d) {
    if (d.size() < 4) return std::nullopt;
    udp_reply r;
    r.frag = d[2];
    r.address_type = d[3];
    size_t at = 4;
    char text[INET6_ADDRSTRLEN] = {};
    switch (r.address_type) {
    case 1:
        if (d.size() < at + 6) return std::nullopt;
        inet_ntop(AF_INET, d.data() + at, text, sizeof text);
        r.host = text;
        at += 4;
        break;
    case 4:
        if (d.size() < at + 18) return std::nullopt;
        inet_ntop(AF_INET6, d.data() + at, text, sizeof text);
        r.host = text;
        at += 16;
        break;
    case 3:
        if (d.size() < at + 1 || d.size() < at + 1 + d[at] + 2) return std::nullopt;
        r.host.assign(reinterpret_cast<const char*>(d.data() + at + 1), d[at]);
        at += 1 + d[at];
        break;
    default: return std::nullopt;
    }
    r.port = static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
    r.data.assign(d.begin() + static_cast<std::ptrdiff_t>(at + 2), d.end());
    return r;
}

std::optional<std::pair<std::string, uint16_t>> udp_associate(tcp_stream& control, const connect_options& options,
                                                              milliseconds deadline, std::string* error) {
    connect_options o = options;
    o.command = 0x03;
    const connect_result r = connect(control, "0.0.0.0", 0, o, deadline);
    if (!r.ok) {
        *error = r.error;
        return std::nullopt;
    }
    char text[INET6_ADDRSTRLEN] = {};
    const int family = r.final_reply.address_type == 4 ? AF_INET6 : AF_INET;
    if ((family == AF_INET && r.final_reply.address.size() != 4) ||
        (family == AF_INET6 && r.final_reply.address.size() != 16)) {
        *error = "UDP ASSOCIATE reply without an address";
        return std::nullopt;
    }
    inet_ntop(family, r.final_reply.address.data(), text, sizeof text);
    return std::make_pair(std::string(text), r.final_reply.port);
}

std::optional<udp_endpoint> udp_endpoint::open(const std::string& relay_host, uint16_t relay_port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!ip_literal_address(relay_host, relay_port, &ss, &len)) return std::nullopt;
    const int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return std::nullopt;
    }
    return udp_endpoint(fd);
}

udp_endpoint& udp_endpoint::operator=(udp_endpoint&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

udp_endpoint::~udp_endpoint() {
    if (fd_ >= 0) close(fd_);
}

bool udp_endpoint::send(std::span<const uint8_t> datagram) {
    return ::send(fd_, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
}

std::optional<bytes> udp_endpoint::receive(milliseconds deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline.count())) != 1) return std::nullopt;
    bytes buf(65535);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

uint16_t udp_endpoint::local_port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace socks5
