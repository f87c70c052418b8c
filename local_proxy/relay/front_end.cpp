// The client-facing side of every accepted connection: SOCKS5 (greeting,
// RFC 1929 user/password, CONNECT and UDP ASSOCIATE) or a plain HTTP proxy
// request, then routing and the remote connection. Once the remote exists the
// client's bytes are handed to the flow (tcp_flow.h).
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "crypto/cipher_suite.h"
#include "dns/dns_cache.h"
#include "dns/dns_resolver.h"
#include "common/address.h"
#include "common/ascii.h"
#include "common/log.h"
#include "relay/http_proxy_request.h"
#include "relay/server_header.h"
#include "relay/socks5_messages.h"
#include "relay/relay_config.h"
#include "relay/tcp_destination.h"
#include "relay/tcp_flow.h"
#include "relay/tcp_listener.h"
#include "relay/tcp_session.h"

namespace {

enum class step {
    again,  // the state changed or a message was consumed: run the state machine again
    wait,   // wait for the next event
    done,   // the connection was closed
};

std::span<const uint8_t> held(const byte_buffer& b) {
    return {reinterpret_cast<const uint8_t*>(b.data) + b.idx, static_cast<size_t>(b.len)};
}


void drop(byte_buffer& b, size_t n) {
    buffer_consume(&b, static_cast<int32_t>(n));
    if (b.len == 0) buffer_set(&b, 0, 0);
}

step close_now(struct ev_loop* loop, server_conn* s) {
    close_connection(loop, s);
    return step::done;
}

// A short reply goes out at once and whole, or the connection is closed.
bool send_reply(struct ev_loop* loop, server_conn* s, const void* reply, size_t n) {
    if (send(s->fd, reply, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n)) return true;
    close_connection(loop, s);
    return false;
}

// The go-ahead (the SOCKS5 success reply, the HTTP 200) goes out before the
// destination is routed or connected. The client then takes its connection
// as made, so every failure from here on ends it with a reset
// (close_connection), never with an end of stream it would read as an empty,
// complete answer.
bool send_go_ahead(struct ev_loop* loop, server_conn* s, const void* reply, size_t n) {
    if (!send_reply(loop, s, reply, n)) return false;
    s->told_connected = true;
    return true;
}

enum class read_result {
    data,  // less than the room: the client had no more for now
    full,  // the room filled: more may be waiting
    wait,
    ended,  // the client ended its stream
    closed,
};

read_result read_client(struct ev_loop* loop, server_conn* s) {
    byte_buffer* in = s->remote ? &s->remote->buf : &s->buf;
    buffer_compact(in);
    // A plain-proxy head grows past one buffer, up to its limit (long URLs
    // and cookies make real heads far longer than one buffer).
    if (!s->remote && s->state == server_state::http && in->len == static_cast<int32_t>(in->capacity) &&
        in->capacity < kHttpMaxHead)
        buffer_realloc(in, static_cast<int32_t>(std::min<size_t>(in->capacity * 2, kHttpMaxHead)) - 1, 0);
    // The cipher and obfuscation steps may have grown the buffer beyond the
    // route's read size; reads stay within it.
    const int32_t max = s->remote ? tcp_flow_read_max(s) : static_cast<int32_t>(in->capacity);
    const size_t room = read_room(in, max);
    if (room == 0) {
        // Never a zero-length read, which would look like the end of the
        // stream: a request that cannot fit is refused, bytes for the remote
        // are processed before reading on.
        if (s->state == server_state::streaming) return read_result::data;
        close_connection(loop, s);
        return read_result::closed;
    }
    const ssize_t n = recv(s->fd, in->data + in->len, room, 0);
    if (n < 0 && would_block(errno)) return read_result::wait;
    // While streaming, the client's end of stream ends only its direction.
    if (n == 0 && s->state == server_state::streaming && s->remote) return read_result::ended;
    if (n < 0) {  // the client reset or failed: the remote is reset in turn
        abort_connection(loop, s);
        return read_result::closed;
    }
    if (n == 0) {
        close_connection(loop, s);
        return read_result::closed;
    }
    in->len += static_cast<int32_t>(n);
    if (!s->remote) return static_cast<size_t>(n) < room ? read_result::data : read_result::full;
    grow_after_full_read(in, static_cast<size_t>(n), room, max);
    return static_cast<size_t>(n) < room ? read_result::data : read_result::full;
}

// Greeting (RFC 1928): the first of methods 0 and 2 the client offers.
step run_greeting(struct ev_loop* loop, server_conn* s) {
    const std::span<const uint8_t> in = held(s->buf);
    if (in.empty()) return step::wait;
    if (in[0] != kSocks5Version) {
        s->state = server_state::http;
        clear_last_client_user();
        return step::again;
    }
    const socks5_greeting g = parse_socks5_greeting(in);
    if (g.status == parse_status::incomplete) return step::wait;
    const uint8_t reply[2] = {kSocks5Version, g.method};
    if (!send_reply(loop, s, reply, sizeof reply)) return step::done;
    if (g.method == kSocks5NoMethod) return close_now(loop, s);
    if (g.method == kSocks5NoAuth) {
        s->state = server_state::request;
        clear_last_client_user();
    } else {
        s->state = server_state::user_password;
    }
    drop(s->buf, g.consumed);
    return step::again;
}

// RFC 1929: the name is kept for the server header; the password is not examined.
step run_user_password(struct ev_loop* loop, server_conn* s) {
    const socks5_auth a = parse_socks5_auth(held(s->buf));
    if (a.status == parse_status::incomplete) return step::wait;
    if (a.status == parse_status::invalid) return close_now(loop, s);
    set_last_client_user(a.user);
    s->state = server_state::request;
    const uint8_t reply[2] = {1, 0};
    if (!send_reply(loop, s, reply, sizeof reply)) return step::done;
    drop(s->buf, a.consumed);
    return step::again;
}

// The local address of the client's connection, where the UDP relay listens
// on the same port: ATYP 1, or ATYP 4 when the client came over IPv6.
bool send_udp_associate_reply(struct ev_loop* loop, server_conn* s) {
    uint8_t reply[22] = {kSocks5Version, 0, 0, kSocks5AtypIpv4};
    size_t n = 10;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(s->fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        if (local.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
            memcpy(reply + 4, &in->sin_addr, 4);
            memcpy(reply + 8, &in->sin_port, 2);
        } else if (local.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
            reply[3] = kSocks5AtypIpv6;
            memcpy(reply + 4, &in6->sin6_addr, 16);
            memcpy(reply + 20, &in6->sin6_port, 2);
            n = 22;
        }
    }
    return send_reply(loop, s, reply, n);
}

// The client's buffered bytes move into the remote's buffer; state streaming.
// The session's outbound filter is chosen here, once.
bool attach_remote(struct ev_loop* loop, server_conn* s, remote_conn* r) {
    link_halves(s, r);
    if (s->http) s->filter = outbound_filter::http_requests;
    else if (r->direct && r->port == 53) s->filter = outbound_filter::dns_over_tcp;
    if (s->buf.len > 0 && buffer_copy(&r->buf, &s->buf) < 0) {
        close_connection(loop, s);
        return false;
    }
    buffer_set(&s->buf, 0, 0);
    s->state = server_state::streaming;
    return true;
}

// A direct remote to `addr`, linked to the connection, with the client's
// buffered bytes moved into it; state streaming. False: closed.
bool attach_direct_remote(struct ev_loop* loop, server_conn* s, const sockaddr* addr, uint16_t port) {
    // A destination that is velbo's own listener would come back to it
    // without end.
    if (is_own_listener_address(addr)) {
        LOGW("direct connect to velbo's own listener refused");
        close_connection(loop, s);
        return false;
    }
    remote_conn* r = create_tcp_remote(s->listener, addr);
    if (!r) {
        close_connection(loop, s);
        return false;
    }
    r->direct = 1;
    r->port = port;
    return attach_remote(loop, s, r);
}

void tcp_direct_dns_cb(dns_pending* rec, const sockaddr* addr, socklen_t addr_len, void* data);

step route_direct(struct ev_loop* loop, server_conn* s, const tcp_destination& d) {
    sockaddr_storage addr{};
    if (d.is_ip) {
        addr = d.ip;
    } else if (dns_cache_get_sockaddr(d.name.c_str(), d.port, &addr) != 0) {
        if (!vq_udns_ready()) {
            LOGW("direct connect resolve failed host=%s", log_escape(d.text).c_str());
            return close_now(loop, s);
        }
        // Until the answer comes, the client's bytes wait in its buffer and
        // no more are read, so none are dropped.
        s->state = server_state::resolving;
        ev_io_stop(loop, &s->recv_watcher);
        if (vq_udns_resolve(d.name.c_str(), d.port, tcp_direct_dns_cb, s) != 0) return close_now(loop, s);
        return step::wait;
    }
    return attach_direct_remote(loop, s, reinterpret_cast<const sockaddr*>(&addr), d.port) ? step::again
                                                                                          : step::done;
}

step route_proxy(struct ev_loop* loop, server_conn* s, const tcp_destination& d) {
    free_remote(loop, s->remote);
    if (!ensure_cipher_states(s)) return close_now(loop, s);
    remote_conn* r = create_tcp_remote(s->listener, nullptr);
    if (!r) return close_now(loop, s);
    r->direct = 0;
    r->port = d.port;
    if (!attach_remote(loop, s, r)) return step::done;
    const relay_config& config = relay_settings();
    const std::string user = server_user_text(config.socks5_user, last_client_user());
    if (buffer_alloc(&s->header, kTcpBufferSize, 0) < 0 ||
        build_server_header(user, config.socks5_passwd.value_or(""), d.node, &s->header) < 0)
        return close_now(loop, s);
    if (g_crypto && g_crypto->encrypt(&s->header, s->e_ctx.get(), kTcpBufferSize) != kCipherOk)
        return close_now(loop, s);
    return step::again;
}

step route(struct ev_loop* loop, server_conn* s, const tcp_destination& d) {
    const acl_result verdict = route_destination(d);
    if (verdict.block) return close_now(loop, s);
    if (verdict.direct) return route_direct(loop, s, d);
    if (verdict.proxy) return route_proxy(loop, s, d);
    return close_now(loop, s);
}

// SOCKS5 request: answered once it is complete, so a request split over
// reads gets one reply.
step run_request(struct ev_loop* loop, server_conn* s) {
    const socks5_request req = parse_socks5_request(held(s->buf));
    if (req.status == parse_status::incomplete) return step::wait;
    if (req.status == parse_status::invalid) {
        if (req.unsupported_command) {
            const uint8_t reply[4] = {kSocks5Version, 7, 0, kSocks5AtypIpv4};
            send(s->fd, reply, sizeof reply, MSG_NOSIGNAL);
        }
        return close_now(loop, s);
    }
    // The routing decision and the connection must read the same name.
    if (req.command != kSocks5UdpAssociate && req.atyp == kSocks5AtypName &&
        !is_host_name({reinterpret_cast<const char*>(req.addr.data()), req.addr.size()})) {
        LOGW("socks5: destination name refused");
        return close_now(loop, s);
    }
    if (req.command == kSocks5UdpAssociate) {
        // The connection only marks the association's life; it stays here
        // until the client closes it.
        if (!send_udp_associate_reply(loop, s)) return step::done;
        drop(s->buf, req.consumed);
        return step::again;
    }
    const uint8_t reply[10] = {kSocks5Version, 0, 0, kSocks5AtypIpv4, 0, 0, 0, 0, 0, 0};
    if (!send_go_ahead(loop, s, reply, sizeof reply)) return step::done;
    const tcp_destination d = destination_from_socks5(req);
    drop(s->buf, req.consumed);  // bytes sent after the request stay as the first data
    s->state = server_state::streaming;
    return route(loop, s, d);
}

// HTTP proxy: CONNECT opens a tunnel; any other request goes to its Host
// unchanged, and later requests on the connection are followed.
step run_http(struct ev_loop* loop, server_conn* s) {
    const http_request_head h = parse_http_request_head(held_text(s->buf));
    if (h.status == parse_status::incomplete) return step::wait;
    if (h.status == parse_status::invalid) return close_now(loop, s);
    if (!is_host_name(h.host)) {
        LOGW("http proxy: destination name refused");
        return close_now(loop, s);
    }
    const tcp_destination d = destination_from_http(h.host, h.port);
    if (h.is_connect) {
        static constexpr std::string_view kEstablished = "HTTP/1.0 200\r\n\r\n";
        if (!send_go_ahead(loop, s, kEstablished.data(), kEstablished.size())) return step::done;
        drop(s->buf, h.head_len);  // bytes sent after the head are the tunnel's first data
    } else {
        s->http.reset(new (std::nothrow) http_plain_state{http_request_follower(h.host, h.port), {}});
        if (!s->http) return close_now(loop, s);
    }
    s->state = server_state::streaming;
    return route(loop, s, d);
}

// False once the connection was closed.
bool run_state_machine(struct ev_loop* loop, server_conn* s) {
    for (;;) {
        step next = step::wait;
        switch (s->state) {
            case server_state::greeting: next = run_greeting(loop, s); break;
            case server_state::user_password: next = run_user_password(loop, s); break;
            case server_state::request: next = run_request(loop, s); break;
            case server_state::http: next = run_http(loop, s); break;
            case server_state::streaming: next = tcp_flow_forward(loop, s) ? step::wait : step::done; break;
            case server_state::resolving: return true;
        }
        if (next != step::again) return next != step::done;
    }
}

// Reading goes on within one event while the client fills every read and the
// remote takes everything at once.
bool keeps_reading(const server_conn* s) {
    const remote_conn* r = s->remote;
    return s->state == server_state::streaming && r && r->connected && r->buf.len == 0 &&
           ev_is_active(&s->recv_watcher);
}

// The resolver's answer for a direct destination name (state resolving): the
// client's buffered bytes go on to the new remote.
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
    run_state_machine(loop, s);
}

}  // namespace

void server_recv_cb(struct ev_loop* loop, ev_io* w, int) {
    auto* s = static_cast<server_conn*>(w->data);
    for (int i = 0; i < kReadsPerEvent; ++i) {
        const read_result r = read_client(loop, s);
        if (r == read_result::closed) return;
        if (r == read_result::ended) {
            if (tcp_flow_client_ended(loop, s)) shrink_when_drained(&s->remote->buf);
            return;
        }
        if (r == read_result::wait) break;
        if (!run_state_machine(loop, s)) return;
        if (r != read_result::full || !keeps_reading(s)) break;
    }
    if (s->remote) shrink_when_drained(&s->remote->buf);
}
