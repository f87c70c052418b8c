/*
 * Implements the same socket operations with Winsock, where errors travel through the thread's WSA
 * error value and waiting goes through select. Where Winsock has no per-call flag, a socket's mode
 * is switched around the call, and the error is saved across the switch. Connecting and sending
 * wait differently here: the first must also watch for failure, the second must not. Results of
 * option calls are ignored.
 */
#include "net/socket_native.h"

#include <mstcpip.h>
#include "net/socket_ops.h"

namespace vqb::net {

namespace {

void set_time_option(socket_handle socket, int option, uint32_t timeout_ms) {
    const DWORD limit = timeout_ms;  // Windows takes milliseconds
    (void)setsockopt(native_socket(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&limit), sizeof limit);
}

}  // namespace

socket_handle open_socket(int family, int type, int protocol) {
    const SOCKET s = socket(family, type, protocol);
    return s == INVALID_SOCKET ? invalid_socket : static_cast<socket_handle>(s);
}

int last_socket_error() { return WSAGetLastError(); }
void set_last_socket_error(int error) { WSASetLastError(error); }
bool would_block(int error) { return error == WSAEWOULDBLOCK; }
// Winsock reports WSAEWOULDBLOCK for a non-blocking connect that is under way, where POSIX has
// EINPROGRESS.
bool connect_in_progress(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }
int timed_out_error() { return WSAETIMEDOUT; }

void set_receive_timeout(socket_handle socket, uint32_t timeout_ms) { set_time_option(socket, SO_RCVTIMEO, timeout_ms); }
void set_send_timeout(socket_handle socket, uint32_t timeout_ms) { set_time_option(socket, SO_SNDTIMEO, timeout_ms); }

void enable_keepalive(socket_handle socket) {
    const BOOL on = TRUE;
    (void)setsockopt(native_socket(socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    // Switched on, first probe after 60000 ms of silence, then one every 10000 ms; this structure
    // has no field for the number of probes.
    tcp_keepalive values{1, 60000, 10000};
    DWORD returned = 0;
    (void)WSAIoctl(native_socket(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                   nullptr);
}

void set_non_blocking(socket_handle socket, bool on) {
    u_long mode = on ? 1 : 0;
    (void)ioctlsocket(native_socket(socket), FIONBIO, &mode);
}

long send_some(socket_handle socket, const void* data, size_t length) {
    // Winsock takes the length as an int, so a 3 GiB length would turn negative. It is cut to 1
    // GiB and the caller sees a partial send.
    const int chunk = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
    return send(native_socket(socket), static_cast<const char*>(data), chunk, 0);
}

long receive_some(socket_handle socket, void* data, size_t length) {
    const int chunk = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
    return recv(native_socket(socket), static_cast<char*>(data), chunk, 0);
}

long receive_arrived(socket_handle socket, void* data, size_t length) {
    // The mode belongs to the socket, not to the call, so it is switched for this receive and the
    // socket is blocking afterwards, whatever it was before.
    set_non_blocking(socket, true);
    const long n = recv(native_socket(socket), static_cast<char*>(data), static_cast<int>(length), 0);
    // Kept because switching the mode back may overwrite it, and callers need it to tell "nothing
    // there yet" from a real failure.
    const int error = WSAGetLastError();
    set_non_blocking(socket, false);
    WSASetLastError(error);
    return n;
}

void shutdown_sending(socket_handle socket) { (void)shutdown(native_socket(socket), SD_SEND); }
void shutdown_receiving(socket_handle socket) { (void)shutdown(native_socket(socket), SD_RECEIVE); }

bool wait_readable(std::span<const socket_handle> sockets, uint32_t timeout_ms, std::span<bool> ready) {
    fd_set set;
    FD_ZERO(&set);
    // An fd_set holds 64 sockets by default; those past that are not watched and are reported as
    // not ready.
    const size_t count = sockets.size() < 64 ? sockets.size() : 64;
    for (size_t i = 0; i < count; ++i) FD_SET(native_socket(sockets[i]), &set);
    timeval limit{static_cast<long>(timeout_ms / 1000), static_cast<long>((timeout_ms % 1000) * 1000)};
    const int n = select(0, &set, nullptr, nullptr, &limit);
    // select leaves only the ready sockets in the set. When it returns 0 or an error the set is
    // not consulted, and every flag becomes false.
    for (size_t i = 0; i < ready.size(); ++i) ready[i] = n > 0 && i < count && FD_ISSET(native_socket(sockets[i]), &set);
    return n > 0;
}

bool wait_writable(socket_handle socket, uint32_t timeout_ms) {
    // Winsock reports a failed non-blocking connect in the third set, not as writable; without it
    // a refused connect would use up the whole wait.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(native_socket(socket), &writable);
    FD_SET(native_socket(socket), &failed);
    // Seconds and microseconds: 200 ms gives 0 and 200000.
    timeval limit{static_cast<long>(timeout_ms / 1000), static_cast<long>((timeout_ms % 1000) * 1000)};
    return select(0, nullptr, &writable, &failed, &limit) > 0;
}

// Only the writable set: on a connected socket the failed set reports urgent
// data, which would end every wait at once while the receiver takes nothing.
bool wait_for_room(socket_handle socket, uint32_t timeout_ms) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(native_socket(socket), &writable);
    timeval limit{static_cast<long>(timeout_ms / 1000), static_cast<long>((timeout_ms % 1000) * 1000)};
    return select(0, nullptr, &writable, nullptr, &limit) > 0;
}

}  // namespace vqb::net
