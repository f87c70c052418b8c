// The remote side of a TCP connection: connecting, bytes from the node
// (refusal check, user-stat file, unwrapping and decryption) or from the
// destination on their way to the client, the connect time-out, and a direct
// destination name's resolver answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/address.h"
#include "crypto/cipher_suite.h"
#include "dns/dns_cache.h"
#include "dns/dns_resolver.h"
#include "common/log.h"
#include "options.h"
#include "relay/tcp_listener.h"
#include "relay/tcp_relay.h"
#include "relay/tcp_session.h"
#include "relay/user_stat.h"

namespace {

// The node's answer to credentials it does not accept, sent plain.
constexpr std::string_view kRefusal = "CONNECT_INVALID";

// Both directions flow again once the remote has taken everything; reading
// from the remote waits while bytes for the client are still queued.
void resume_reading(struct ev_loop* loop, server_conn* s, remote_conn* r) {
    ev_io_stop(loop, &r->send_watcher);
    if (!ev_is_active(&s->send_watcher)) ev_io_start(loop, &r->recv_watcher);
    ev_io_start(loop, &s->recv_watcher);
}

// The node's bytes reduced to plaintext in the client buffer. False when the
// connection was closed or nothing is to be passed on yet.
bool open_from_node(struct ev_loop* loop, server_conn* s, remote_conn* r, ssize_t received) {
    byte_buffer* b = &s->buf;
    const char* path = g_options.user_stat_file ? g_options.user_stat_file->c_str() : nullptr;
    if (received == static_cast<ssize_t>(kRefusal.size()) && std::string_view(b->data + b->idx, kRefusal.size()) == kRefusal) {
        if (path && user_stat_value() != 0) {
            update_user_stat(path, 0);
            LOGW("auth failed! update stat file:%s", log_escape(path).c_str());
        }
        close_connection(loop, s);
        return false;
    }
    if (!r->first_reply) {
        r->first_reply = true;
        if (path && user_stat_value() != 1) update_user_stat(path, 1);
    }
    if (const auto& plugin = g_options.selected_obfs;
        plugin && plugin->unwrap_response(b, kTcpBufferSize, s->obfs.get()) != 0) {
        close_connection(loop, s);
        return false;
    }
    if (g_crypto) {
        const int d = g_crypto->decrypt(b, s->d_ctx.get(), kTcpBufferSize);
        if (d == kCipherError) {
            close_connection(loop, s);
            return false;
        }
        if (d == kCipherNeedMore) return false;
    }
    return true;
}

}  // namespace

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
    buffer_set(b, 0, 0);
    const size_t room = std::min<size_t>(b->capacity, kToClientBufferMax);
    const ssize_t n = recv(r->fd, b->data, room, 0);
    if (n < 0 && would_block(errno)) return;
    if (n <= 0) {
        close_connection(loop, s);
        return;
    }
    b->len = static_cast<int32_t>(n);
    grow_after_full_read(b, static_cast<size_t>(n), room, kToClientBufferMax);
    if (!r->direct && !open_from_node(loop, s, r, n)) return;
    if (r->direct && r->port == 53) {
        dns_tcp_snoop_response(b);
        r->to_client.advance(b->data + b->idx, static_cast<size_t>(b->len));
    }
    if (!flush_to_client(loop, s)) return;
    r->connected = true;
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
            close_connection(loop, s);
            return;
        }
        r->connected = true;
        ev_timer_stop(loop, &r->connect_timer);
        if (r->buf.len == 0) {
            resume_reading(loop, s, r);
            return;
        }
    }
    switch (send_buffer(r->fd, &r->buf)) {
        case send_result::all: resume_reading(loop, s, r); break;
        case send_result::part: break;  // the watcher stays
        case send_result::failed: close_connection(loop, s); break;
    }
}

void close_tcp_session(struct ev_loop* loop, ev_timer* w, int) {
    close_remote_connection(loop, static_cast<remote_conn*>(w->data));
}

void tcp_direct_dns_cb(dns_pending* rec, const sockaddr* addr, socklen_t, void* data) {
    auto* s = static_cast<server_conn*>(data);
    if (!s || s->state != server_state::resolving) return;
    struct ev_loop* loop = s->listener->loop;
    if (!addr) {
        LOGW("tcp direct dns fail host=%s", rec ? log_escape(rec->name).c_str() : "");
        close_connection(loop, s);
        return;
    }
    if (!attach_direct_remote(loop, s, addr, sockaddr_port(addr))) return;
    // Reading paused while resolving; connecting pauses it again until connected.
    ev_io_start(loop, &s->recv_watcher);
    server_recv_cb(loop, &s->recv_watcher, EV_TIMER);
}
