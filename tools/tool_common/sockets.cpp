/*
 * Parses endpoints written as an IP literal and a port, and opens bound non-blocking sockets on
 * such addresses. ip_literal_address does the conversion without any name lookup: split_host_port
 * uses it to validate the host, and bound_socket to get the address it binds. The two open
 * functions differ only in the socket type they pass to bound_socket and in whether the caller
 * learns the bound port.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

bool split_host_port(std::string_view text, std::string* host, uint16_t* port) {
    size_t colon;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // A colon must directly follow the bracket: "[::1]:80" gives host "::1" and digits "80",
        // while "[::1]" alone fails.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        *host = std::string(text.substr(1, close - 1));
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        *host = std::string(text.substr(0, colon));
    }
    const std::string_view digits = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check rejects trailing characters as in "80x", and the range check keeps the cast
    // below from wrapping 65536 to 0.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    sockaddr_storage address;
    socklen_t length;
    // Only the verdict on the host counts here; the address is dropped. On false, *host and *port
    // may already have been overwritten.
    return ip_literal_address(*host, *port, &address, &length);
}

bool ip_literal_address(const std::string& host, uint16_t port, sockaddr_storage* address, socklen_t* length) {
    *address = {};
    // Both pointers view the same zeroed storage; whichever family parses decides the layout and
    // the length reported.
    auto* v4 = reinterpret_cast<sockaddr_in*>(address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *length = sizeof *v6;
        return true;
    }
    return false;
}

namespace {

// A non-blocking socket of `type` bound to the literal (dual-stack on "::"),
// with its bound port; -1 with errno set.
int bound_socket(int type, const std::string& host, uint16_t port, uint16_t* bound_port) {
    sockaddr_storage address;
    socklen_t length;
    if (!ip_literal_address(host, port, &address, &length)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = socket(address.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1, off = 0;
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Must come before bind to take effect; it lets "::" accept IPv4 as well, whatever the system
    // default is.
    if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // getsockname overwrites address with the one actually bound, which is how the port picked by
    // the kernel for port 0 is found.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || (type == SOCK_STREAM && listen(fd, 1024) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // close may change errno, so the error of the failed call is kept across it for the
        // caller.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    *bound_port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

}  // namespace

int open_listener(const std::string& host, uint16_t port, uint16_t* bound_port) {
    return bound_socket(SOCK_STREAM, host, port, bound_port);
}

int open_udp_socket(const std::string& host, uint16_t port) {
    uint16_t bound = 0;
    return bound_socket(SOCK_DGRAM, host, port, &bound);
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // An unprivileged process may raise its soft limit as far as the hard one; on failure the
        // old limit simply stays.
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
