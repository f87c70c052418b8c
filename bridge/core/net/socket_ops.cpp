/*
 * Builds the portable socket calls on the few that differ per platform: tuning, connecting with a
 * limit, whole-buffer transfers, waits that can be called off, binding and datagrams. Connecting
 * switches the socket to non-blocking, waits in slices and switches it back, so the callers go on
 * with a blocking socket. Failures come back as false, a short count or a negative number, with
 * the cause left in the platform's last-error value. Nothing here owns a socket, though
 * close_in_order closes the one it is given.
 */
#include "net/socket_ops.h"

#include <algorithm>

#include "base/socket_headers.h"
#if !defined(_WIN32)
#include <netinet/tcp.h>
#endif
#include "net/socket_native.h"

namespace vqb::net {

namespace {

constexpr int udp_buffer_size = 262144;
constexpr uint32_t udp_timeout_ms = 30000;

}  // namespace

void tune_tcp_socket(socket_handle socket, int buffer_size, uint32_t timeout_ms) {
    set_no_delay(socket);
    const char* size = reinterpret_cast<const char*>(&buffer_size);
    (void)setsockopt(native_socket(socket), SOL_SOCKET, SO_RCVBUF, size, sizeof buffer_size);
    (void)setsockopt(native_socket(socket), SOL_SOCKET, SO_SNDBUF, size, sizeof buffer_size);
    set_timeouts(socket, timeout_ms);
}

void reset_on_close(socket_handle socket) {
    // Lingering on with zero seconds: closing also discards whatever is still unsent.
    const linger abortive{1, 0};
    (void)setsockopt(native_socket(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                     sizeof abortive);
}

void close_in_order(socket_handle socket) {
    // Bounded, for a peer that keeps sending as fast as this reads.
    constexpr int most_reads = 1024;
    uint8_t dropped[16384];
    // At most 1024 x 16384 bytes, 16 MiB, are dropped. End of stream, an error or nothing having
    // arrived ends the loop earlier.
    for (int i = 0; i < most_reads && receive_arrived(socket, dropped, sizeof dropped) > 0; ++i) {
    }
    close_socket(socket);
}

void tune_udp_socket(socket_handle socket) {
    const int buffer_size = udp_buffer_size;
    const char* size = reinterpret_cast<const char*>(&buffer_size);
    (void)setsockopt(native_socket(socket), SOL_SOCKET, SO_RCVBUF, size, sizeof buffer_size);
    (void)setsockopt(native_socket(socket), SOL_SOCKET, SO_SNDBUF, size, sizeof buffer_size);
    set_timeouts(socket, udp_timeout_ms);
}

void set_reuse_address(socket_handle socket) {
    const int on = 1;
    (void)setsockopt(native_socket(socket), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
}

void set_ipv6_only(socket_handle socket) {
    const int on = 1;
    (void)setsockopt(native_socket(socket), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
}

void set_no_delay(socket_handle socket) {
    const int on = 1;
    (void)setsockopt(native_socket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void set_timeouts(socket_handle socket, uint32_t timeout_ms) {
    set_receive_timeout(socket, timeout_ms);
    set_send_timeout(socket, timeout_ms);
}

bool connect_within(socket_handle socket, const sockaddr* address, size_t length, uint32_t timeout_ms,
                    bool (*keep_waiting)()) {
    // A blocking connect would keep the thread for the system's own time-out, with no chance to
    // ask keep_waiting.
    set_non_blocking(socket, true);
    if (connect(native_socket(socket), address, static_cast<socklen_t>(length)) == 0) {
        set_non_blocking(socket, false);
        return true;
    }
    if (!connect_in_progress(last_socket_error())) {
        // Saved first, since switching the mode makes system calls that may replace the error the
        // caller is to see.
        const int error = last_socket_error();
        set_non_blocking(socket, false);
        set_last_socket_error(error);
        return false;
    }
    constexpr uint32_t slice_ms = 200;
    bool done = false;
    // A limit of 500 ms gives slices of 200, 200 and 100 ms, with keep_waiting asked before each,
    // the first included. A limit of 0 gives no slice at all and ends as a time-out unless the
    // connect succeeded at once.
    for (uint32_t waited = 0; !done && waited < timeout_ms; waited += slice_ms) {
        if (keep_waiting != nullptr && !keep_waiting()) break;
        done = wait_writable(socket, std::min(slice_ms, timeout_ms - waited));
    }
    // Done before any error is stored below, so that it cannot overwrite one.
    set_non_blocking(socket, false);
    if (!done) {
        // Being called off by keep_waiting is reported as a time-out too; the caller can't tell
        // the two apart from the error.
        set_last_socket_error(timed_out_error());
        return false;
    }
    // A finished wait only says that the attempt is over. SO_ERROR holds its outcome: 0 when
    // connected, otherwise the reason, such as a refusal.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(native_socket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
        return false;
    if (error != 0) {
        set_last_socket_error(error);
        return false;
    }
    return true;
}

bool send_all(socket_handle socket, std::span<const uint8_t> data) {
    while (!data.empty()) {
        const long sent = send_some(socket, data.data(), data.size());
        // A false result does not say how much went out: some of the bytes may already have been
        // sent. Empty data succeeds without a call.
        if (sent <= 0) return false;
        data = data.subspan(static_cast<size_t>(sent));
    }
    return true;
}

bool wait_readable(socket_handle socket, const abortable_wait& wait) {
    const socket_handle waited[1] = {socket};
    bool ready[1] = {false};
    // With a limit of 1000 and a check of 300 the slices are 300, 300, 300 and 100 ms. `check_ms`
    // must not be 0, or the count would never advance; a limit of 0 returns false without looking
    // at the socket.
    for (uint32_t waited_ms = 0; waited_ms < wait.limit_ms; waited_ms += wait.check_ms) {
        if (wait.called_off->load()) return false;
        if (wait_readable(waited, std::min(wait.check_ms, wait.limit_ms - waited_ms), ready)) return true;
    }
    return false;
}

size_t receive_exactly(socket_handle socket, std::span<uint8_t> out, const abortable_wait* wait) {
    size_t got = 0;
    while (got < out.size()) {
        // The limit starts anew for every receive: bytes that trickle in as three pieces may take
        // up to three full waits.
        if (wait != nullptr && !wait_readable(socket, *wait)) break;
        const long n = receive_some(socket, out.data() + got, out.size() - got);
        // The cause is not returned; a count below `out.size()` is the caller's only sign of a
        // short read.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

bool bind_to(socket_handle socket, const sockaddr* address, size_t length) {
    return bind(native_socket(socket), address, static_cast<socklen_t>(length)) == 0;
}

bool bind_any(socket_handle socket, bool ipv6, uint16_t port) {
    if (ipv6) {
        // Zeroed, the structure already holds the address [::]; only family and port remain to be
        // filled in.
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(port);
        return bind_to(socket, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    return bind_to(socket, reinterpret_cast<const sockaddr*>(&any), sizeof any);
}

bool start_listening(socket_handle socket) { return listen(native_socket(socket), SOMAXCONN) == 0; }

socket_handle accept_peer(socket_handle listener, sockaddr* peer, size_t peer_room) {
    socklen_t length = static_cast<socklen_t>(peer_room);
    const auto accepted = accept(native_socket(listener), peer, &length);
    return static_cast<socket_handle>(accepted);  // -1 and INVALID_SOCKET both widen to invalid_socket
}

long send_datagram(socket_handle socket, std::span<const uint8_t> data, const sockaddr* to, size_t length) {
    return static_cast<long>(sendto(native_socket(socket), reinterpret_cast<const char*>(data.data()),
                                    static_cast<int>(data.size()), 0, to, static_cast<socklen_t>(length)));
}

long receive_datagram(socket_handle socket, std::span<uint8_t> out, sockaddr* from, size_t& from_length) {
    socklen_t length = static_cast<socklen_t>(from_length);
    const long n = static_cast<long>(recvfrom(native_socket(socket), reinterpret_cast<char*>(out.data()),
                                              static_cast<int>(out.size()), 0, from, &length));
    // Written back even when the receive failed, so the length means something only if the result
    // is not negative.
    from_length = static_cast<size_t>(length);
    return n;
}

}  // namespace vqb::net
