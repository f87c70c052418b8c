// Steps the client-facing front end and the remote side of a TCP connection
// share. Every function that may close the connection says so by returning
// false; the caller must then not touch either half again.
#pragma once

#include <ev.h>
#include <sys/socket.h>

#include <cstdint>

#include "relay/tcp_session.h"

struct dns_pending;

// Sends what the client buffer holds, unless earlier bytes are still queued
// (then they all go out in order from server_send_cb). A part sent, or none,
// pauses reading from the remote until the client has taken the rest.
bool flush_to_client(struct ev_loop* loop, server_conn* s);

// A direct remote to `addr`, linked to the connection, with the client's
// buffered bytes moved into it; state streaming.
bool attach_direct_remote(struct ev_loop* loop, server_conn* s, const sockaddr* addr, uint16_t port);

// The resolver's answer for a direct destination name (state resolving).
void tcp_direct_dns_cb(dns_pending* rec, const sockaddr* addr, socklen_t addr_len, void* data);
