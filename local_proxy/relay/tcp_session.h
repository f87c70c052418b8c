// The two halves of every relayed TCP connection, `server_conn` towards the
// local client and `remote_conn` towards the node or the direct destination,
// and the process-wide lists that own them. Closing a connection always frees
// both halves, each exactly once.
#pragma once

#include <ev.h>
#include <sys/socket.h>

#include <cstddef>
#include <memory>

#include "common/byte_buffer.h"
#include "crypto/cipher.h"
#include "dns/dns_cache.h"
#include "obfs/obfs.h"
#include "relay/read_sizing.h"

struct tcp_listener;
struct remote_conn;
struct http_plain_state;

// A non-blocking socket call that failed only for now.
bool would_block(int err);

// A socket, accept or connect that failed for lack of descriptors or memory.
bool out_of_descriptors(int err);

// Sends what `b` holds without blocking: all of it (the buffer is emptied),
// part or none of it (the rest stays), or the socket failed.
enum class send_result { all, part, failed };
send_result send_buffer(int fd, byte_buffer* b);


enum class server_state : int {
    greeting = 0,
    request = 1,
    resolving = 4,  // a direct destination name is being resolved
    streaming = 5,  // the destination is set; a remote exists or is being connected
    user_password = 6,
    http = 7,
};

// What a streaming session does to the client's bytes before they go out.
enum class outbound_filter {
    none,
    dns_over_tcp,   // direct to port 53: queries the DNS cache can answer are answered here
    http_requests,  // plain HTTP proxy: later requests must name the same host
};

// Releases a cipher state through the process's cipher, then frees it.
struct cipher_state_release {
    void operator()(cipher_state* state) const;
};
using cipher_state_ptr = std::unique_ptr<cipher_state, cipher_state_release>;

struct server_conn {
    int fd = -1;
    server_state state = server_state::greeting;
    outbound_filter filter = outbound_filter::none;  // chosen when the remote is attached
    // Each direction ends on its own: the client's end of stream is passed to
    // the remote once its bytes have gone there, the remote's to the client
    // likewise; the session closes when both have ended.
    bool client_ended = false;
    bool remote_ended = false;
    bool client_write_shut = false;
    bool remote_write_shut = false;
    // The client was told its connection stands (the SOCKS5 success reply or
    // the HTTP 200 went out): from then on an end that is not a completed
    // exchange reaches it as a reset (close_connection).
    bool told_connected = false;
    std::unique_ptr<obfs_state> obfs;  // when a plugin is selected
    byte_buffer buf;     // client bytes before a remote exists, node or destination bytes after
    byte_buffer header;  // the server header until it has gone out (no block otherwise)
    cipher_state_ptr e_ctx;  // when a cipher is configured
    cipher_state_ptr d_ctx;
    server_conn* prev = nullptr;
    server_conn* next = nullptr;
    remote_conn* remote = nullptr;
    tcp_listener* listener = nullptr;
    ev_io recv_watcher;  // server_recv_cb
    ev_io send_watcher;  // server_send_cb
    std::unique_ptr<http_plain_state> http;  // plain HTTP-proxy connections only

    server_conn();
    ~server_conn();
    server_conn(const server_conn&) = delete;
    server_conn& operator=(const server_conn&) = delete;
};

struct remote_conn {
    int fd = -1;
    int direct = 0;  // 1 to the destination itself, 0 through the node
    socklen_t addr_len = 0;
    bool first_reply = false;
    uint16_t port = 0;  // destination port, host order
    byte_buffer buf;    // client bytes on their way to the remote
    remote_conn* prev = nullptr;
    remote_conn* next = nullptr;
    server_conn* server = nullptr;
    ev_io recv_watcher;  // remote_recv_cb
    ev_io send_watcher;  // remote_send_cb
    ev_timer connect_timer;  // close_tcp_session
    bool connected = false;
    sockaddr_storage addr{};
    dns_tcp_position to_client;  // direct to port 53: the DNS stream handed to the client

    remote_conn() = default;
    ~remote_conn();
    remote_conn(const remote_conn&) = delete;
    remote_conn& operator=(const remote_conn&) = delete;
};

// The accepted client socket (already non-blocking) as a new connection in the
// greeting state, with its buffer and obfuscation state; linked, read watcher
// not yet started. nullptr (nothing kept, socket not closed) when allocation fails.
server_conn* new_server_conn(int fd, tcp_listener* listener);

// The connection's two cipher states, made when it first goes to the node
// (a direct connection needs neither, nor the IV made for encryption). False
// when allocation failed.
bool ensure_cipher_states(server_conn* s);

// A non-blocking socket for `addr` (the listener's node address when null),
// linked, with its buffer, watchers and connect timer; the caller sets the
// direct flag and the port. nullptr when the socket or allocation fails; a
// shortage of descriptors is logged once per burst.
remote_conn* create_tcp_remote(tcp_listener* listener, const sockaddr* addr);

void free_remote(struct ev_loop* loop, remote_conn* remote);
void free_server(struct ev_loop* loop, server_conn* server);

// Frees both halves of a connection that ends without completing: a refusal,
// a routing or set-up failure, a protocol error. Before the client was told
// its connection stands, its socket closes in order, the refusal it reads as
// one; once told, this is abort_connection, since an orderly end would read
// as an empty, complete answer.
void close_connection(struct ev_loop* loop, server_conn* server);
// Frees both halves of a connection whose exchange is complete (both
// directions ended in order, or nothing was left to carry): the sockets close
// in order.
void finish_connection(struct ev_loop* loop, server_conn* server);
// Frees both halves after a failure (a side reset or failed, its stream could
// not be carried on): both sockets close with a reset instead of an orderly
// end, so that the other side's peer sees the failure instead of a stream
// that looks complete.
void abort_connection(struct ev_loop* loop, server_conn* server);
void abort_remote_connection(struct ev_loop* loop, remote_conn* remote);
// Makes closing the socket a reset (SO_LINGER with no time to linger).
void reset_on_close(int fd);

// Links the two halves.
void link_halves(server_conn* server, remote_conn* remote);

// velbo's stop: every connection ends, each as its state says (a reset for
// one still carrying; for one whose answer went out whole, in order towards
// the client and a reset towards the remote, whose stream from it is cut).
void free_all_connections(struct ev_loop* loop);

// Libev callbacks of the two halves.
void server_recv_cb(struct ev_loop* loop, ev_io* w, int revents);
void server_send_cb(struct ev_loop* loop, ev_io* w, int revents);
void remote_recv_cb(struct ev_loop* loop, ev_io* w, int revents);
void remote_send_cb(struct ev_loop* loop, ev_io* w, int revents);
void close_tcp_session(struct ev_loop* loop, ev_timer* w, int revents);
