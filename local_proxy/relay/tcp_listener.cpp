/*
 * Opens one listening socket per configured local address and hands each accepted client to a new
 * connection record. Start-up resolves the node's address into each listener and registers it in a
 * table that the accept, stop and teardown paths share. From then on libev drives the work: a
 * readable listening socket yields one client, whose receive watcher starts the session. Running
 * out of descriptors swaps the accept watcher for a one-shot timer that later restores it.
 * Stopping leaves the table intact, because teardown takes the loop from its first entry.
 */
#include "relay/tcp_listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/address.h"
#include "common/log.h"
#include "common/run_state.h"
#include "relay/relay_config.h"
#include "relay/server_header.h"
#include "relay/tcp_session.h"

namespace {

constexpr int kBacklog = 128;

// Holds heap objects so that growing the table moves only pointers: libev and each watcher's data
// keep the listener's raw address.
std::vector<std::unique_ptr<tcp_listener>> tcp_listeners;

// Socket options and bind for one address; the socket, or -1 (closed).
int bind_listening(int family, const sockaddr* addr, socklen_t len) {
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, addr, len) != 0) {
        // close may overwrite errno, and start-up logs the reason from it.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void resume_accepting(struct ev_loop* loop, ev_timer* w, int) {
    auto* l = static_cast<tcp_listener*>(w->data);
    // A stop request may arrive during the pause; the check keeps the timer from reopening the
    // door.
    if (loop_is_running()) ev_io_start(loop, &l->accept_watcher);
}

void free_listener(struct ev_loop* loop, tcp_listener* l) {
    // A null loop means the watchers were never initialised, as when start-up fails on this
    // listener, so they must not be touched.
    if (loop) {
        ev_io_stop(loop, &l->accept_watcher);
        ev_timer_stop(loop, &l->resume_timer);
    }
    if (l->fd >= 0) close(l->fd);
    delete l;
}

bool same_port_and_address(const sockaddr* a, const sockaddr_storage& listening) {
    if (a->sa_family != listening.ss_family || sockaddr_port(a) != sockaddr_port(reinterpret_cast<const sockaddr*>(&listening)))
        return false;
    if (a->sa_family == AF_INET) {
        const in_addr want = reinterpret_cast<const sockaddr_in*>(a)->sin_addr;
        const in_addr have = reinterpret_cast<const sockaddr_in*>(&listening)->sin_addr;
        if (have.s_addr == htonl(INADDR_ANY)) return (ntohl(want.s_addr) >> 24) == 127;
        return have.s_addr == want.s_addr;
    }
    const in6_addr& want = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    const in6_addr& have = reinterpret_cast<const sockaddr_in6*>(&listening)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&have)) return IN6_IS_ADDR_LOOPBACK(&want);
    return IN6_ARE_ADDR_EQUAL(&have, &want);
}

}  // namespace

int create_tcp_server_socket(const char* host, const char* port) {
    if (!host) return -1;
    const char* port_text = port ? port : "0";
    int fd = -1;
    sockaddr_storage literal{};
    if (ip_bytes ip; classify_ip_text(host, &ip) > 0 && get_sockaddr(host, port_text, &literal, 0, 0) == 0) {
        const auto* sa = reinterpret_cast<const sockaddr*>(&literal);
        fd = bind_listening(sa->sa_family, sa, sockaddr_len(sa));
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* list = nullptr;
        if (getaddrinfo(host, port_text, &hints, &list) != 0) return -1;
        // Stops at the first entry that binds; a failed one has already closed its socket.
        for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next)
            fd = bind_listening(ai->ai_family, ai->ai_addr, ai->ai_addrlen);
        freeaddrinfo(list);
    }
    if (fd >= 0 && listen(fd, kBacklog) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int init_tcp_runtime(struct ev_loop* loop) {
    const relay_config& o = relay_settings();
    for (const std::string& local : o.local_addrs) {
        std::unique_ptr<tcp_listener> l(new (std::nothrow) tcp_listener);
        bool ok = l != nullptr;
        if (ok) {
            l->fd = create_tcp_server_socket(local.c_str(), o.local_port ? o.local_port->c_str() : nullptr);
            ok = l->fd >= 0 && o.server_host &&
                 get_sockaddr(o.server_host->c_str(), o.server_port ? o.server_port->c_str() : nullptr,
                              &l->server_addr, 0, 1) == 0;
        }
        // Start-up is all or nothing: this listener is not in the table yet and is released by
        // hand, while the earlier ones go with the table.
        if (!ok) {
            LOGE("init_tcpproxy_event failed[%s] r=%d", strerror(errno), -1);
            if (l) free_listener(nullptr, l.release());
            free_all_tcp_sessions();
            return -10;
        }
        socklen_t bound_len = sizeof l->bound;
        // With port "0" the kernel picks the port, so the real one must be read back. If that
        // fails, the zeroed family matches no IPv4 or IPv6 destination.
        if (getsockname(l->fd, reinterpret_cast<sockaddr*>(&l->bound), &bound_len) != 0) l->bound = {};
        l->loop = loop;
        ev_io_init(&l->accept_watcher, tcp_proxy_accept, l->fd, EV_READ);
        l->accept_watcher.data = l.get();
        ev_init(&l->resume_timer, resume_accepting);
        l->resume_timer.data = l.get();
        ev_io_start(loop, &l->accept_watcher);
        tcp_listeners.push_back(std::move(l));
    }
    return 0;
}

void tcp_proxy_accept(struct ev_loop* loop, ev_io* w, int) {
    if (!loop_is_running()) return;
    auto* l = static_cast<tcp_listener*>(w->data);
    // Takes one client per event; libev reports the socket again while more wait. The flags are
    // passed because Linux does not let accepted sockets inherit them.
    const int fd = accept4(l->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // Nothing to take, an interrupted call or a client already gone: the watcher stays active
        // for the next one.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) return;
        LOGE("accept error!");
        // The pending client stays readable; retrying at once would spin.
        if (out_of_descriptors(err)) {
            ev_io_stop(loop, &l->accept_watcher);
            // A repeat of 0.0 makes the timer fire once. libev forbids setting an active timer,
            // which holds here because the accept watcher is stopped for the whole pause.
            ev_timer_set(&l->resume_timer, kAcceptPauseSeconds, 0.0);
            ev_timer_start(loop, &l->resume_timer);
        }
        return;
    }
    server_conn* s = new_server_conn(fd, l);
    if (!s) {
        // Without a connection record nobody else owns the socket.
        close(fd);
        return;
    }
    ev_io_start(loop, &s->recv_watcher);
}

void stop_tcp_listeners(struct ev_loop* loop) {
    for (auto& l : tcp_listeners) {
        ev_io_stop(loop, &l->accept_watcher);
        ev_timer_stop(loop, &l->resume_timer);
    }
}

void free_all_tcp_sessions() {
    // Read before any listener is freed; an empty table means nothing was ever accepted, so there
    // are no connections to free.
    struct ev_loop* loop = tcp_listeners.empty() ? nullptr : tcp_listeners.front()->loop;
    // Connections go first, since each was created with a pointer to its listener.
    if (loop) free_all_connections(loop);
    for (auto& l : tcp_listeners) free_listener(loop, l.release());
    tcp_listeners.clear();
    clear_last_client_user();
}

int first_tcp_listener_fd() { return tcp_listeners.empty() ? -1 : tcp_listeners.front()->fd; }

bool is_own_listener_address(const sockaddr* addr) {
    if (!addr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) return false;
    for (const auto& l : tcp_listeners) {
        if (same_port_and_address(addr, l->bound)) return true;
    }
    return false;
}
