/*
 * Implements with POSIX calls the socket operations whose form differs between platforms, for the
 * portable layer in socket_ops.cpp to build its loops on. Each wrapper turns the portable handle
 * into a file descriptor and passes the kernel's result on. The only state shared between calls is
 * errno, so an error must be read before another call can overwrite it. Failures to set an option
 * are ignored and leave the socket usable.
 */
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket_native.h"
#include "net/socket_ops.h"

namespace vqb::net {

namespace {

void set_time_option(socket_handle socket, int option, uint32_t timeout_ms) {
    timeval limit{};
    // The kernel takes seconds plus microseconds: 1500 ms becomes 1 s and 500000 us.
    limit.tv_sec = static_cast<time_t>(timeout_ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
    (void)setsockopt(native_socket(socket), SOL_SOCKET, option, &limit, sizeof limit);
}

}  // namespace

socket_handle open_socket(int family, int type, int protocol) {
    // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
    // could inherit the socket.
    const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? invalid_socket : static_cast<socket_handle>(fd);
}

int last_socket_error() { return errno; }
void set_last_socket_error(int error) { errno = error; }
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool connect_in_progress(int error) { return error == EINPROGRESS; }
int timed_out_error() { return ETIMEDOUT; }

void set_receive_timeout(socket_handle socket, uint32_t timeout_ms) { set_time_option(socket, SO_RCVTIMEO, timeout_ms); }
void set_send_timeout(socket_handle socket, uint32_t timeout_ms) { set_time_option(socket, SO_SNDTIMEO, timeout_ms); }

void enable_keepalive(socket_handle socket) {
    // A silent peer is probed after 60 s, then every 10 s; six unanswered probes end the
    // connection after about 60 + 6 x 10 = 120 s.
    const int on = 1, idle_s = 60, interval_s = 10, probes = 6;
    (void)setsockopt(native_socket(socket), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(native_socket(socket), IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    (void)setsockopt(native_socket(socket), IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    (void)setsockopt(native_socket(socket), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void set_non_blocking(socket_handle socket, bool on) {
    const int flags = fcntl(native_socket(socket), F_GETFL, 0);
    if (flags < 0) return;
    (void)fcntl(native_socket(socket), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

long send_some(socket_handle socket, const void* data, size_t length) {
    // Without MSG_NOSIGNAL, sending to a peer that has gone could raise SIGPIPE, which by default
    // ends the process.
    return static_cast<long>(send(native_socket(socket), data, length, MSG_NOSIGNAL));
}

long receive_some(socket_handle socket, void* data, size_t length) {
    return static_cast<long>(recv(native_socket(socket), data, length, 0));
}

long receive_arrived(socket_handle socket, void* data, size_t length) {
    // MSG_DONTWAIT holds for this one call, so the socket keeps its blocking mode.
    return static_cast<long>(recv(native_socket(socket), data, length, MSG_DONTWAIT));
}

void shutdown_sending(socket_handle socket) { (void)shutdown(native_socket(socket), SHUT_WR); }
void shutdown_receiving(socket_handle socket) { (void)shutdown(native_socket(socket), SHUT_RD); }

bool wait_readable(std::span<const socket_handle> sockets, uint32_t timeout_ms, std::span<bool> ready) {
    pollfd fds[64];
    const size_t count = sockets.size() < 64 ? sockets.size() : 64;
    for (size_t i = 0; i < count; ++i) fds[i] = pollfd{native_socket(sockets[i]), POLLIN, 0};
    const int n = poll(fds, count, static_cast<int>(timeout_ms));
    // Every flag is written, also on time-out or error. Hang-up and error count as ready because
    // the next receive returns at once and tells which it was.
    for (size_t i = 0; i < ready.size(); ++i)
        ready[i] = n > 0 && i < count && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return n > 0;
}

bool wait_writable(socket_handle socket, uint32_t timeout_ms) {
    pollfd fd{native_socket(socket), POLLOUT, 0};
    // poll reports errors and hang-ups unasked, so a refused connect ends this wait too.
    return poll(&fd, 1, static_cast<int>(timeout_ms)) > 0;
}

bool wait_for_room(socket_handle socket, uint32_t timeout_ms) { return wait_writable(socket, timeout_ms); }

}  // namespace vqb::net
