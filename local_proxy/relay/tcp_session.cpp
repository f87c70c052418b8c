/*
 * Creates, links and frees the two halves of each relayed connection and provides the non-blocking
 * send they share. A new half stays in a unique_ptr until nothing more can fail, then enters the
 * `servers` or `remotes` list, which owns it until free_server or free_remote unlinks and deletes
 * it. The halves point at each other without ownership, and whichever goes first clears the
 * other's pointer. Closing through finish_connection or abort_connection ends in free_both_halves;
 * they differ only in whether the sockets are first set to reset.
 */
#include "relay/tcp_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/address.h"
#include "common/log.h"
#include "common/log_burst.h"
#include "crypto/cipher_suite.h"
#include "dns/dns_resolver.h"
#include "relay/http_proxy_request.h"
#include "relay/relay_config.h"
#include "relay/tcp_listener.h"

namespace {

constexpr double kMaxConnectSeconds = 10.0;

// Intrusive doubly linked list of one kind of half.
template <class T>
struct conn_list {
    T* head = nullptr;

    // Pushes at the front in constant time. `c` must not be in a list already, since both its
    // links are overwritten.
    void link(T* c) {
        c->prev = nullptr;
        c->next = head;
        if (head) head->prev = c;
        head = c;
    }
    // A node without `prev` is taken to be the head, so `c` must be linked: unlinking a lone,
    // unlinked node would set `head` to null and lose the whole list.
    void unlink(T* c) {
        if (c->prev) c->prev->next = c->next;
        else head = c->next;
        if (c->next) c->next->prev = c->prev;
        c->prev = c->next = nullptr;
    }
};

conn_list<server_conn> servers;
conn_list<remote_conn> remotes;

// Needs `g_crypto` to be set; ensure_cipher_states checks that first. Null when memory runs out.
cipher_state_ptr new_cipher_state(bool for_encryption) {
    cipher_state_ptr state(new (std::nothrow) cipher_state{});
    if (state) g_crypto->ctx_init(g_crypto->params, state.get(), for_encryption);
    return state;
}

void set_no_delay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Sockets that cannot be opened for lack of descriptors: one line per burst.
log_burst descriptor_shortage;

void note_socket_failure(int err) {
    // The errno test comes first, so other socket errors neither log nor count towards the burst.
    if (out_of_descriptors(err) && descriptor_shortage.occurs(monotonic_ms()))
        LOGW_AS("create_tcp_remote",
                "tcp remote socket failed errno=%d: out of descriptors (not logged again until none has failed for %d s)",
                err, static_cast<int>(kLogBurstQuietMs / 1000));
}

}  // namespace

void cipher_state_release::operator()(cipher_state* state) const {
    // The cipher's own resources go while the state still exists; without a cipher only the memory
    // is freed.
    if (g_crypto) g_crypto->ctx_release(state);
    delete state;
}

// Constructor and destructor are defined here because the header only forward-declares
// http_plain_state, and a unique_ptr needs the complete type to delete it.
server_conn::server_conn() = default;

server_conn::~server_conn() {
    buffer_free(&buf);
    buffer_free(&header);
}

remote_conn::~remote_conn() { buffer_free(&buf); }

server_conn* new_server_conn(int fd, tcp_listener* listener) {
    std::unique_ptr<server_conn> s(new (std::nothrow) server_conn);
    // An early return frees what was allocated so far through the destructor, but leaves `fd` open
    // for the caller.
    if (!s || buffer_alloc(&s->buf, kTcpBufferSize, 0) < 0) return nullptr;
    if (relay_settings().obfs) {
        s->obfs.reset(new (std::nothrow) obfs_state{});
        if (!s->obfs) return nullptr;
    }
    set_no_delay(fd);
    s->fd = fd;
    s->listener = listener;
    ev_io_init(&s->recv_watcher, server_recv_cb, fd, EV_READ);
    ev_io_init(&s->send_watcher, server_send_cb, fd, EV_WRITE);
    // The callbacks get back to the connection through this raw pointer, so the object must keep
    // its address for as long as a watcher is active.
    s->recv_watcher.data = s.get();
    s->send_watcher.data = s.get();
    servers.link(s.get());
    return s.release();
}

remote_conn* create_tcp_remote(tcp_listener* listener, const sockaddr* addr) {
    if (!addr) addr = reinterpret_cast<const sockaddr*>(&listener->server_addr);
    const socklen_t len = sockaddr_len(addr);
    if (len == 0) return nullptr;
    const int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        note_socket_failure(errno);
        return nullptr;
    }
    std::unique_ptr<remote_conn> r(new (std::nothrow) remote_conn);
    if (!r || buffer_alloc(&r->buf, kTcpBufferSize, 0) < 0) {
        // remote_conn's destructor does not close its socket, so until free_remote can take over,
        // `fd` is closed by hand.
        close(fd);
        return nullptr;
    }
    set_no_delay(fd);
    r->fd = fd;
    ev_io_init(&r->recv_watcher, remote_recv_cb, fd, EV_READ);
    ev_io_init(&r->send_watcher, remote_send_cb, fd, EV_WRITE);
    // One-shot and not started here. The shorter limit wins: a listener timeout of 5 gives 5
    // seconds, one of 60 gives 10.
    ev_timer_init(&r->connect_timer, close_tcp_session, std::min<double>(listener->timeout, kMaxConnectSeconds), 0.0);
    r->recv_watcher.data = r->send_watcher.data = r->connect_timer.data = r.get();
    memcpy(&r->addr, addr, len);
    r->addr_len = len;
    remotes.link(r.get());
    return r.release();
}

// EINTR counts as temporary too: the call is simply made again at the next readiness event.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

send_result send_buffer(int fd, byte_buffer* b) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // by default ends the process.
    const ssize_t n = send(fd, b->data + b->idx, static_cast<size_t>(b->len), MSG_NOSIGNAL);
    if (n == b->len) {
        buffer_set(b, 0, 0);
        return send_result::all;
    }
    // A full socket buffer reports `part` with nothing consumed, so the caller just keeps its
    // write watcher. With 1000 bytes held and 600 taken, the code below consumes 600 and leaves
    // 400 for the next call.
    if (n < 0) return would_block(errno) ? send_result::part : send_result::failed;
    buffer_consume(b, static_cast<int32_t>(n));
    return send_result::part;
}

bool ensure_cipher_states(server_conn* s) {
    // True without a cipher as well, so success does not imply that the states exist. If only one
    // of them exists, both are made anew.
    if (!g_crypto || (s->e_ctx && s->d_ctx)) return true;
    s->e_ctx = new_cipher_state(true);
    s->d_ctx = new_cipher_state(false);
    return s->e_ctx && s->d_ctx;
}

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

void link_halves(server_conn* server, remote_conn* remote) {
    server->remote = remote;
    remote->server = server;
}

void free_remote(struct ev_loop* loop, remote_conn* r) {
    if (!r) return;
    // Timer and watchers live inside `r`, so libev must let go of them before the descriptor is
    // closed and the memory freed.
    ev_timer_stop(loop, &r->connect_timer);
    ev_io_stop(loop, &r->send_watcher);
    ev_io_stop(loop, &r->recv_watcher);
    close(r->fd);
    if (r->server) r->server->remote = nullptr;
    remotes.unlink(r);
    delete r;
}

void free_server(struct ev_loop* loop, server_conn* s) {
    if (!s) return;
    // tcp_direct_dns_cb receives a server_conn as its data pointer, so a lookup has to be
    // cancelled while `s` still exists.
    vq_udns_cancel(s);
    ev_io_stop(loop, &s->send_watcher);
    ev_io_stop(loop, &s->recv_watcher);
    close(s->fd);
    if (s->remote) s->remote->server = nullptr;
    servers.unlink(s);
    delete s;
}

namespace {

// The remote goes first, while `s` can still be read; free_remote clears `s->remote`, so
// free_server does not touch freed memory. A connection without a remote works too, as free_remote
// accepts null.
void free_both_halves(struct ev_loop* loop, server_conn* s) {
    free_remote(loop, s->remote);
    free_server(loop, s);
}

}  // namespace

void finish_connection(struct ev_loop* loop, server_conn* s) { free_both_halves(loop, s); }

void close_connection(struct ev_loop* loop, server_conn* s) {
    if (s->told_connected) abort_connection(loop, s);
    else finish_connection(loop, s);
}

void reset_on_close(int fd) {
    // Linger on, zero seconds. It acts at close(), so it has to be set before the halves are
    // freed.
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void abort_connection(struct ev_loop* loop, server_conn* s) {
    reset_on_close(s->fd);
    if (s->remote) reset_on_close(s->remote->fd);
    free_both_halves(loop, s);
}

void abort_remote_connection(struct ev_loop* loop, remote_conn* r) {
    // With a client half attached the whole pair is reset; a remote on its own ends alone.
    if (r->server) return abort_connection(loop, r->server);
    reset_on_close(r->fd);
    free_remote(loop, r);
}

// velbo stopping ends what it still carries: a client whose answer is
// whole (the remote's end already went to it) keeps its orderly end and reads
// the rest at its pace, while its own stream, cut here (a connection whose
// both directions ended is gone already), reaches the remote as a reset; one
// still being carried, on a tunnel or a plain request, is reset on both sides,
// so that a cut-off answer never reads as complete. A client still in its
// greeting or request was told nothing and is closed.
void free_all_connections(struct ev_loop* loop) {
    // Each pass frees the head and thereby unlinks it, so the list is read afresh instead of
    // following a `next` pointer. Attached remotes go with their client, which leaves only
    // unattached ones for the second loop.
    while (server_conn* s = servers.head) {
        if (s->client_write_shut) {
            reset_on_close(s->remote->fd);
            finish_connection(loop, s);
        } else if (s->told_connected || s->remote) {
            abort_connection(loop, s);
        } else {
            finish_connection(loop, s);
        }
    }
    while (remotes.head) free_remote(loop, remotes.head);
}

// A remote that never answered its connect has failed the client.
void close_tcp_session(struct ev_loop* loop, ev_timer* w, int) {
    abort_remote_connection(loop, static_cast<remote_conn*>(w->data));
}
