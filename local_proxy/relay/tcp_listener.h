// The local TCP listeners, one per -b address on the -l port, each knowing
// the node's address; accepting clients into new connections.
#pragma once

#include <ev.h>
#include <sys/socket.h>

struct tcp_listener {
    ev_io accept_watcher;  // tcp_proxy_accept
    int fd = -1;
    int timeout = 60;  // seconds; connects wait at most 10 s of it
    int server_count = 1;
    sockaddr_storage server_addr{};  // the node
    sockaddr_storage bound{};        // the listening address, read once at start-up
    ev_timer resume_timer;  // accepting paused after running out of descriptors
    struct ev_loop* loop = nullptr;
};

// A non-blocking listening socket (SO_REUSEADDR, backlog 128) bound to the
// host (an IPv4 or IPv6 literal, else the first getaddrinfo entry that binds)
// and the port text ("0" when none); -1 on failure.
int create_tcp_server_socket(const char* host, const char* port);

// Start-up: a listener for every local address, accept watchers running.
// 0, or -10 after logging and releasing every listener made.
int init_tcp_runtime(struct ev_loop* loop);

void tcp_proxy_accept(struct ev_loop* loop, ev_io* w, int revents);

// A stop request: accept no more clients. Open connections stay.
void stop_tcp_listeners(struct ev_loop* loop);

// Teardown: every connection, then every listener; the table is emptied.
void free_all_tcp_sessions();

// The first listener's socket, or -1 when there is none.
int first_tcp_listener_fd();

// True when `addr` is the address and port one of the listeners accepts on
// (a wildcard listener: any loopback address on its port).
bool is_own_listener_address(const sockaddr* addr);

// How long accepting pauses after accept ran out of descriptors.
constexpr double kAcceptPauseSeconds = 1.0;
