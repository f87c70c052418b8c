// The socket calls the relays and the SOCKS5 client make, the same on both
// platforms: sockets are `socket_handle`s, errors the platform's own numbers
// (errno, WSAGetLastError) as the "(%d)" texts show them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/platform.h"

struct sockaddr;

namespace vqb::net {

socket_handle open_socket(int family, int type, int protocol);
int last_socket_error();
// Whether `error` only says a non-blocking call would have waited.
bool would_block(int error);

// Send and receive time-outs; 0 waits without limit.
void set_timeouts(socket_handle socket, uint32_t timeout_ms);
void set_receive_timeout(socket_handle socket, uint32_t timeout_ms);
void set_reuse_address(socket_handle socket);
void set_ipv6_only(socket_handle socket);
void set_no_delay(socket_handle socket);
// Probes a silent peer so that a relay blocked on it ends when the peer is gone.
void enable_keepalive(socket_handle socket);
void set_non_blocking(socket_handle socket, bool on);

// TCP_NODELAY, both buffers of `buffer_size` bytes, both time-outs; results ignored.
void tune_tcp_socket(socket_handle socket, int buffer_size, uint32_t timeout_ms);
// 256 KB buffers and 30 s time-outs.
void tune_udp_socket(socket_handle socket);

// Connects within `timeout_ms`, giving up early once `keep_waiting` (when
// given) says no; false (and the error in last_socket_error) otherwise.
bool connect_within(socket_handle socket, const sockaddr* address, size_t length, uint32_t timeout_ms,
                    bool (*keep_waiting)() = nullptr);

// One send or receive; the byte count, 0 at end of stream, negative on error.
long send_some(socket_handle socket, const void* data, size_t length);
long receive_some(socket_handle socket, void* data, size_t length);
// What has arrived, without waiting: the byte count, 0 at end of stream,
// negative on error (would_block() when nothing is there yet).
long receive_arrived(socket_handle socket, void* data, size_t length);
// Sends all bytes, repeating after partial sends.
bool send_all(socket_handle socket, std::span<const uint8_t> data);

// A wait for a peer that another thread may call off: at most `limit_ms` in
// all, in slices of at most `check_ms` with `called_off` looked at between
// them, so that it ends soon after the call-off even where nothing wakes the
// waiting call itself (as shutting a socket down does not on Windows).
struct abortable_wait {
    const std::atomic<bool>* called_off;
    uint32_t limit_ms;
    uint32_t check_ms;
};
// Waits until `socket` has bytes (or its end) to receive; false when `wait`
// ran out or was called off.
bool wait_readable(socket_handle socket, const abortable_wait& wait);
// Receives exactly `out.size()` bytes; returns how many arrived before end of
// stream, an error or a time-out. With `wait`, every receive first waits for
// bytes as `wait` allows, and the whole ends short when that wait does.
size_t receive_exactly(socket_handle socket, std::span<uint8_t> out, const abortable_wait* wait = nullptr);

bool bind_to(socket_handle socket, const sockaddr* address, size_t length);
// Binds to every address of the family (0.0.0.0 or [::]) at `port`.
bool bind_any(socket_handle socket, bool ipv6, uint16_t port);
bool start_listening(socket_handle socket);
// Accepts one connection; `peer` gets its address (room for sockaddr_storage).
socket_handle accept_peer(socket_handle listener, sockaddr* peer, size_t peer_room);
long send_datagram(socket_handle socket, std::span<const uint8_t> data, const sockaddr* to, size_t length);
// `from_length` carries the room in and the address length out.
long receive_datagram(socket_handle socket, std::span<uint8_t> out, sockaddr* from, size_t& from_length);

void shutdown_sending(socket_handle socket);
// Ends receiving without a word to the peer; a receive blocked on the socket returns.
void shutdown_receiving(socket_handle socket);
// Makes closing the socket a reset (SO_LINGER with no time to linger).
void reset_on_close(socket_handle socket);
// Closes a connected socket with an orderly end. Closing one that still holds
// bytes it received and nobody read sends a reset instead (on Linux as on
// Windows), and a reset makes the peer drop what it has not read yet: what
// has arrived is read and dropped first. Nothing is waited for.
void close_in_order(socket_handle socket);

// Waits up to `timeout_ms` for any of `sockets` to become readable; `ready[i]`
// tells which. False on time-out or error. At most 64 sockets.
bool wait_readable(std::span<const socket_handle> sockets, uint32_t timeout_ms, std::span<bool> ready);
// Waits up to `timeout_ms` for a connected socket to take bytes to send (or
// to fail, which the next send then tells); false on time-out or error.
bool wait_for_room(socket_handle socket, uint32_t timeout_ms);

}  // namespace vqb::net
