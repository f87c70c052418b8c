// The streaming half of a relayed TCP connection, once its remote exists:
// client bytes through the session's outbound filter, encryption and
// obfuscation to the remote, and the remote's bytes (opened first when they
// come from the node) back to the client. The libev callbacks of this half
// (server_send_cb, remote_recv_cb, remote_send_cb) are declared with the
// session records.
#pragma once

#include <ev.h>

#include "relay/tcp_session.h"

// Sends the client bytes waiting in the remote's buffer on their way:
// filter, encrypt, wrap, send (connecting first while not connected).
// False when the connection was closed; the caller must not touch it again.
bool tcp_flow_forward(struct ev_loop* loop, server_conn* s);

// The client ended its stream while streaming: the end goes on to the remote
// once every byte has, and the session closes when the remote has ended too.
// False when the connection was closed.
bool tcp_flow_client_ended(struct ev_loop* loop, server_conn* s);

// The most client bytes one read may take towards the connection's remote:
// 64 KiB direct, and to the node as much as keeps the sealed and wrapped bytes
// (with the server header before the first data) within one unit of the
// obfuscation: a TLS-like record holds 16384 bytes, "http" and none set no
// limit below 64 KiB.
int32_t tcp_flow_read_max(const server_conn* s);
