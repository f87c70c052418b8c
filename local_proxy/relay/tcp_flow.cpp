#include "relay/tcp_flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/address.h"
#include "common/log.h"
#include "crypto/aead_cipher.h"
#include "crypto/cipher_suite.h"
#include "dns/dns_cache.h"
#include "obfs/tls_obfs.h"
#include "relay/http_proxy_request.h"
#include "relay/relay_config.h"
#include "relay/user_stat.h"

namespace {

// The node's answer to credentials it does not accept, sent plain.
constexpr std::string_view kRefusal = "CONNECT_INVALID";

// A side failed, or its stream could not be carried on: both sides end with
// a reset. False: the connection is gone.
bool abort_failed(struct ev_loop* loop, server_conn* s) {
    abort_connection(loop, s);
    return false;
}


// Sends what the client buffer holds, unless earlier bytes are still queued
// (then they all go out in order from server_send_cb). A part sent, or none,
// pauses reading from the remote until the client has taken the rest.
bool flush_to_client(struct ev_loop* loop, server_conn* s) {
    if (s->buf.len == 0 || ev_is_active(&s->send_watcher)) return true;
    switch (send_buffer(s->fd, &s->buf)) {
        case send_result::all: return true;
        case send_result::failed: return abort_failed(loop, s);
        case send_result::part: break;
    }
    if (s->remote) ev_io_stop(loop, &s->remote->recv_watcher);
    ev_io_start(loop, &s->send_watcher);
    return true;
}

// What a filter left of the client's bytes.
enum class filtered {
    send,     // what the buffer holds goes on
    nothing,  // nothing is left to send
    closed,   // the connection was closed
};

// Cached answers join the bytes queued for the client, and only between two
// of the destination's messages; otherwise the queries go to the destination.
filtered answer_dns_queries(struct ev_loop* loop, server_conn* s, byte_buffer* b) {
    if (!s->remote->to_client.at_boundary()) return filtered::send;
    const int answered = dns_tcp_answer_query(b, &s->buf);
    if (answered > 0 && !flush_to_client(loop, s)) return filtered::closed;
    if (answered >= 0 && b->len == 0) {
        buffer_set(b, 0, 0);
        return filtered::nothing;
    }
    return filtered::send;
}

// Lets out only the bytes of requests for the first destination; the start of
// a later request head waits until its Host is known.
filtered follow_http_requests(struct ev_loop* loop, server_conn* s, byte_buffer* b) {
    http_plain_state& h = *s->http;
    if (!h.held.empty()) {
        const byte_buffer held_part{0, static_cast<int32_t>(h.held.size()), static_cast<uint32_t>(h.held.size()),
                                    h.held.data()};
        if (buffer_prepend(b, &held_part, kTcpBufferSize) < 0) {
            abort_connection(loop, s);
            return filtered::closed;
        }
        h.held.clear();
    }
    size_t safe = 0;
    switch (h.follower.scan(held_text(*b), &safe)) {
        case http_request_follower::verdict::forward: return filtered::send;
        case http_request_follower::verdict::hold:
            h.held.assign(b->data + b->idx + safe, b->len - safe);
            b->len = static_cast<int32_t>(safe);
            return filtered::send;
        case http_request_follower::verdict::other_host:
            LOGW("http proxy: a later request on the connection names another host; closed");
            break;
        case http_request_follower::verdict::malformed: break;
    }
    close_connection(loop, s);
    return filtered::closed;
}

filtered filter_outbound(struct ev_loop* loop, server_conn* s, byte_buffer* b) {
    switch (s->filter) {
        case outbound_filter::none: return filtered::send;
        case outbound_filter::dns_over_tcp: return answer_dns_queries(loop, s, b);
        case outbound_filter::http_requests: return follow_http_requests(loop, s, b);
    }
    return filtered::send;
}

// Encrypts the data, puts the server header in front of the first data, and
// obfuscates. Nothing is sent after any failure. False: closed.
bool seal_for_node(struct ev_loop* loop, server_conn* s, byte_buffer* b) {
    if (g_crypto && g_crypto->encrypt(b, s->e_ctx.get(), kTcpBufferSize) != kCipherOk)
        return abort_failed(loop, s);
    if (s->header.data) {
        if (buffer_prepend(b, &s->header, kTcpBufferSize) < 0) return abort_failed(loop, s);
        buffer_free(&s->header);  // the header goes out exactly once
    }
    if (const auto& plugin = relay_settings().obfs; plugin && plugin->wrap_request(b, kTcpBufferSize, s->obfs.get()) < 0)
        return abort_failed(loop, s);
    return true;
}

// What goes to the node leaves in pieces no larger than one client read
// towards it (tcp_flow_read_max), each sealed and wrapped alone, so that every
// obfuscation unit stays within what the node reads: a long request head read
// before the remote existed can exceed one.
bool seal_in_pieces(struct ev_loop* loop, server_conn* s, byte_buffer* b) {
    if (b->len <= tcp_flow_read_max(s)) return seal_for_node(loop, s, b);
    byte_buffer out{};
    byte_buffer piece{};
    bool ok = buffer_alloc(&piece, kTcpBufferSize, 0) >= 0;
    for (int32_t at = 0; ok && at < b->len;) {
        const int32_t n = std::min<int32_t>(tcp_flow_read_max(s), b->len - at);
        const byte_buffer part{0, n, static_cast<uint32_t>(n), b->data + b->idx + at};
        at += n;
        buffer_set(&piece, 0, 0);
        if (buffer_copy(&piece, &part) < 0) {
            ok = false;
            break;
        }
        if (!seal_for_node(loop, s, &piece)) {  // closed
            buffer_free(&piece);
            buffer_free(&out);
            return false;
        }
        ok = buffer_realloc(&out, out.len + piece.len, 0) >= 0;
        if (ok) {
            memcpy(out.data + out.len, piece.data + piece.idx, static_cast<size_t>(piece.len));
            out.len += piece.len;
        }
    }
    buffer_free(&piece);
    if (!ok) {
        buffer_free(&out);
        return abort_failed(loop, s);
    }
    buffer_free(b);
    *b = out;
    return true;
}

bool send_to_remote(struct ev_loop* loop, server_conn* s, remote_conn* r) {
    switch (send_buffer(r->fd, &r->buf)) {
        case send_result::all: return true;
        case send_result::failed: return abort_failed(loop, s);
        case send_result::part: break;
    }
    ev_io_stop(loop, &s->recv_watcher);
    ev_io_start(loop, &r->send_watcher);
    return true;
}

bool connect_remote(struct ev_loop* loop, server_conn* s, remote_conn* r) {
    if (connect(r->fd, reinterpret_cast<const sockaddr*>(&r->addr), r->addr_len) == 0 || errno == EINPROGRESS) {
        ev_io_stop(loop, &s->recv_watcher);
        ev_io_start(loop, &r->send_watcher);
        ev_timer_start(loop, &r->connect_timer);
        return true;
    }
    LOGW("tcp connect failed errno=%d direct=%d", errno, r->direct);
    return abort_failed(loop, s);
}

// Both directions flow again once the remote has taken everything; reading
// from the remote waits while bytes for the client are still queued. A side
// that ended is not read again.
void resume_reading(struct ev_loop* loop, server_conn* s, remote_conn* r) {
    ev_io_stop(loop, &r->send_watcher);
    if (!ev_is_active(&s->send_watcher) && !s->remote_ended) ev_io_start(loop, &r->recv_watcher);
    if (!s->client_ended) ev_io_start(loop, &s->recv_watcher);
}

// Passes each side's end of stream on once the bytes before it have gone, and
// closes the session when both sides have ended and nothing is left to send.
// False when the connection was closed.
bool pass_ends(struct ev_loop* loop, server_conn* s) {
    remote_conn* r = s->remote;
    if (!r) return true;
    // A remote that was never asked to connect (direct to port 53, every
    // query so far answered from the cache) has no end to be told of, and
    // none to give: the session is over once the client has its bytes.
    if (s->client_ended && !r->connected && !ev_is_active(&r->connect_timer)) {
        if (s->buf.len > 0 || ev_is_active(&s->send_watcher)) return true;
        finish_connection(loop, s);
        return false;
    }
    if (s->client_ended && !s->remote_write_shut && r->connected && r->buf.len == 0 &&
        !ev_is_active(&r->send_watcher)) {
        shutdown(r->fd, SHUT_WR);
        s->remote_write_shut = true;
    }
    if (s->remote_ended && !s->client_write_shut && s->buf.len == 0 && !ev_is_active(&s->send_watcher)) {
        shutdown(s->fd, SHUT_WR);
        s->client_write_shut = true;
    }
    if (s->client_write_shut && s->remote_write_shut) {
        finish_connection(loop, s);
        return false;
    }
    return true;
}

enum class opened {
    ready,      // plaintext in the client buffer
    need_more,  // nothing to pass on yet
    closed,
};

// The node's bytes reduced to plaintext in the client buffer.
opened open_from_node(struct ev_loop* loop, server_conn* s, remote_conn* r, ssize_t received) {
    byte_buffer* b = &s->buf;
    const relay_config& config = relay_settings();
    const char* path = config.user_stat_file ? config.user_stat_file->c_str() : nullptr;
    if (received == static_cast<ssize_t>(kRefusal.size()) && std::string_view(b->data + b->idx, kRefusal.size()) == kRefusal) {
        if (path && user_stat_value() != 0) {
            update_user_stat(path, 0);
            LOGW("auth failed! update stat file:%s", log_escape(path).c_str());
        }
        // The client was told its connection stands: the refusal fails it
        // like any other failure of the node, never as an end that looks complete.
        abort_connection(loop, s);
        return opened::closed;
    }
    if (!r->first_reply) {
        r->first_reply = true;
        if (path && user_stat_value() != 1) update_user_stat(path, 1);
    }
    if (const auto& plugin = config.obfs; plugin && plugin->unwrap_response(b, kTcpBufferSize, s->obfs.get()) != 0) {
        abort_connection(loop, s);
        return opened::closed;
    }
    if (g_crypto) {
        const int d = g_crypto->decrypt(b, s->d_ctx.get(), kTcpBufferSize);
        if (d == kCipherError) {
            abort_connection(loop, s);
            return opened::closed;
        }
        if (d == kCipherNeedMore) return opened::need_more;
    }
    return opened::ready;
}

}  // namespace

int32_t tcp_flow_read_max(const server_conn* s) {
    const remote_conn* r = s->remote;
    if (!r || r->direct) return kLargeRead;
    const auto& plugin = relay_settings().obfs;
    const int32_t unit = plugin && strcmp(plugin->name, "tls") == 0 ? tls_request_room(*plugin, s->obfs.get()) : kLargeRead;
    const size_t seal = g_crypto && g_crypto->params->tag_len > 0 ? kAeadChunkOverhead : 0;
    return node_read_max(unit, s->header.data ? static_cast<size_t>(s->header.len) : 0, seal);
}

bool tcp_flow_client_ended(struct ev_loop* loop, server_conn* s) {
    s->client_ended = true;
    ev_io_stop(loop, &s->recv_watcher);
    return pass_ends(loop, s);
}

bool tcp_flow_forward(struct ev_loop* loop, server_conn* s) {
    remote_conn* r = s->remote;
    if (!r) return abort_failed(loop, s);
    byte_buffer* b = &r->buf;
    switch (filter_outbound(loop, s, b)) {
        case filtered::send: break;
        case filtered::nothing: return true;
        case filtered::closed: return false;
    }
    if (r->connected && b->len == 0) return true;
    if (!r->direct && !seal_in_pieces(loop, s, b)) return false;
    return r->connected ? send_to_remote(loop, s, r) : connect_remote(loop, s, r);
}

void server_send_cb(struct ev_loop* loop, ev_io* w, int) {
    auto* s = static_cast<server_conn*>(w->data);
    if (s->buf.len == 0) {
        close_connection(loop, s);
        return;
    }
    switch (send_buffer(s->fd, &s->buf)) {
        case send_result::all: break;
        case send_result::part: return;
        case send_result::failed: abort_connection(loop, s); return;
    }
    shrink_when_drained(&s->buf);
    ev_io_stop(loop, &s->send_watcher);
    // A remote still connecting starts reading once connected.
    if (s->remote && s->remote->connected && !s->remote_ended) ev_io_start(loop, &s->remote->recv_watcher);
    pass_ends(loop, s);
}

void remote_recv_cb(struct ev_loop* loop, ev_io* w, int) {
    auto* r = static_cast<remote_conn*>(w->data);
    server_conn* s = r->server;
    if (!s) {
        free_remote(loop, r);
        return;
    }
    byte_buffer* b = &s->buf;
    if (b->len > 0) {
        // Bytes for the client are still queued: read on once it took them.
        ev_io_stop(loop, &r->recv_watcher);
        ev_io_start(loop, &s->send_watcher);
        return;
    }
    for (int i = 0; i < kReadsPerEvent; ++i) {
        buffer_set(b, 0, 0);
        const size_t room = read_room(b, kLargeRead);
        const ssize_t n = recv(r->fd, b->data, room, 0);
        if (n < 0 && would_block(errno)) break;
        if (n == 0 && r->connected) {
            s->remote_ended = true;
            ev_io_stop(loop, &r->recv_watcher);
            if (pass_ends(loop, s)) shrink_when_drained(b);
            return;
        }
        if (n < 0) {  // reset, or failed otherwise: never passed on as an end
            abort_connection(loop, s);
            return;
        }
        if (n == 0) {
            close_connection(loop, s);
            return;
        }
        b->len = static_cast<int32_t>(n);
        grow_after_full_read(b, static_cast<size_t>(n), room, kLargeRead);
        const bool full = static_cast<size_t>(n) == room;
        if (!r->direct) {
            const opened o = open_from_node(loop, s, r, n);
            if (o == opened::closed) return;
            if (o == opened::need_more) {
                if (full) continue;
                break;
            }
        }
        if (s->filter == outbound_filter::dns_over_tcp) {
            // Only a read that starts between two messages is read as messages.
            if (r->to_client.at_boundary()) dns_tcp_snoop_response(b);
            r->to_client.advance(b->data + b->idx, static_cast<size_t>(b->len));
        }
        if (!flush_to_client(loop, s)) return;
        r->connected = true;
        // On while the node or destination fills every read and the client
        // takes everything at once.
        if (!full || b->len > 0) break;
    }
    shrink_when_drained(b);
}

void remote_send_cb(struct ev_loop* loop, ev_io* w, int) {
    auto* r = static_cast<remote_conn*>(w->data);
    server_conn* s = r->server;
    if (!s) {
        free_remote(loop, r);
        return;
    }
    if (!r->connected) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        if (getpeername(r->fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
            int err = 0;
            socklen_t err_len = sizeof err;
            if (getsockopt(r->fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err == 0) return;
            char text[INET_ADDRSTRLEN] = "";
            int port = 0;
            if (r->addr.ss_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&r->addr)->sin_addr, text, sizeof text);
                port = sockaddr_port(reinterpret_cast<const sockaddr*>(&r->addr));
            }
            LOGW("tcp connect so_err=%d direct=%d dest=%s:%d", err, r->direct, text, port);
            abort_connection(loop, s);
            return;
        }
        r->connected = true;
        ev_timer_stop(loop, &r->connect_timer);
        if (r->buf.len == 0) {
            resume_reading(loop, s, r);
            pass_ends(loop, s);
            return;
        }
    }
    switch (send_buffer(r->fd, &r->buf)) {
        case send_result::all:
            shrink_when_drained(&r->buf);
            resume_reading(loop, s, r);
            pass_ends(loop, s);
            break;
        case send_result::part: break;  // the watcher stays
        case send_result::failed: abort_connection(loop, s); break;
    }
}
