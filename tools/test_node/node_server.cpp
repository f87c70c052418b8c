/*
 * Runs the node as a TCP relay on one libev loop, with a UDP relay beside it on the same port.
 * Bytes from a client are unwrapped, decrypted and parsed as a request; once the destination is
 * connected, data flows both ways, with the return path encrypted and then wrapped. Each direction
 * has a queue, and a side is not read while the queue it fills still holds bytes. The TCP
 * callbacks share one read buffer and one scratch buffer, whose contents last for a single
 * callback. Connections live in a map by id, and close removes and frees them.
 */
#include "node_server.h"

#include <ev.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "event_line.h"
#include "name_resolver.h"
#include "node_events.h"
#include "node_udp.h"
#include "sockets.h"
#include "text.h"

namespace {

constexpr size_t kReadSize = 128 * 1024;
constexpr double kConnectTimeout = 10.0;
constexpr double kRefusalLinger = 2.0;  // time for the client to read the refusal and close
constexpr double kAcceptPause = 0.1;
constexpr std::string_view kRefusal = "CONNECT_INVALID";

// Bytes waiting to be sent, with the sent prefix skipped.
struct byte_queue {
    // The bytes from `sent` to the end are still waiting. Producers append straight to this
    // vector, so new data lands behind the unsent part.
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    bool empty() const { return sent == bytes.size(); }
    // After a partial send just the offset moves: of 100 bytes, sending 60 leaves `sent` at 60,
    // and 40 more empty the queue and reset it. `n` must not exceed what is waiting.
    void consume(size_t n) {
        sent += n;
        if (sent == bytes.size()) {
            bytes.clear();
            sent = 0;
        }
    }
};

// A connection goes from header to connecting, directly or by way of resolving, and then to
// relaying; bad credentials lead from header to refusing. The client is not read while resolving
// or connecting.
enum class phase { header, resolving, connecting, relaying, refusing };

class server;

// One client and its destination. libev keeps pointers to the watchers inside, so the object must
// not move while they are active; the map therefore holds it through a unique_ptr. The cipher and
// framing objects belong to the one connection because their position in the stream does.
struct connection {
    server* owner = nullptr;
    uint64_t id = 0;
    int client_fd = -1;
    int target_fd = -1;
    // Zeroed watchers count as inactive, so close can stop all of them even when no destination
    // was ever set up.
    ev_io client_read{}, client_write{}, target_read{}, target_write{};
    ev_timer timer{};
    phase state = phase::header;
    obfs_server obfs;
    cipher_decoder decoder;
    cipher_encoder encoder;
    std::vector<uint8_t> head;  // plaintext before the request is complete
    node_request request;
    byte_queue to_target, to_client;
    // The two directions end separately: a client that has finished sending can still receive.
    bool client_eof = false, target_eof = false;

    connection(const node_config& config, const cipher_key& key)
        : obfs(config.obfs), decoder(config.cipher, key), encoder(config.cipher, key) {}
};

class server {
public:
    // The members are built in the order of their declaration, and resolver_ and udp_ use loop_
    // and key_, so those must stay declared first. `config` is held by reference and has to
    // outlive the server.
    explicit server(const node_config& config)
        : config_(config),
          key_(derive_key_from_password(config.key)),
          loop_(ev_default_loop(0)),
          resolver_(loop_, [this](uint64_t id, std::optional<sockaddr_storage> a) { on_resolved(id, a); }),
          udp_(loop_, config_, key_) {}

    // close erases from the map, which would invalidate an iterator, so the loop takes the first
    // entry anew each time.
    ~server() {
        while (!connections_.empty()) close(connections_.begin()->second.get());
        if (listen_fd_ >= 0) {
            ev_io_stop(loop_, &accept_watcher_);
            ::close(listen_fd_);
        }
        ev_timer_stop(loop_, &accept_pause_);
        ev_signal_stop(loop_, &sigint_);
        ev_signal_stop(loop_, &sigterm_);
    }

    int run();

private:
    bool listen_on();
    static void on_accept(struct ev_loop*, ev_io* w, int);
    static void on_accept_resume(struct ev_loop*, ev_timer* w, int);
    // This makes ev_run return, so run gives 0 and open connections are closed by the destructor.
    static void on_stop_signal(struct ev_loop* loop, ev_signal*, int) { ev_break(loop, EVBREAK_ALL); }
    static void on_client_read(struct ev_loop*, ev_io* w, int);
    static void on_client_write(struct ev_loop*, ev_io* w, int);
    static void on_target_read(struct ev_loop*, ev_io* w, int);
    static void on_target_write(struct ev_loop*, ev_io* w, int);
    static void on_timer(struct ev_loop*, ev_timer* w, int);

    void take_request(connection* c);
    void refuse(connection* c);
    void start_connect(connection* c);
    void connect_to(connection* c, const sockaddr_storage& address);
    void on_resolved(uint64_t id, std::optional<sockaddr_storage> address);
    void connected(connection* c);
    bool flush(connection* c, bool to_target);
    void finish_if_done(connection* c);
    void close(connection* c);
    void close_with_error(connection* c, std::string_view what, int error = 0);

    const node_config& config_;
    cipher_key key_;
    struct ev_loop* loop_;
    name_resolver resolver_;
    udp_relay udp_;
    int listen_fd_ = -1;
    ev_io accept_watcher_{};
    ev_timer accept_pause_{};
    ev_signal sigint_{}, sigterm_{};
    uint64_t next_id_ = 1;
    std::unordered_map<uint64_t, std::unique_ptr<connection>> connections_;
    std::vector<uint8_t> read_buffer_ = std::vector<uint8_t>(kReadSize);
    std::vector<uint8_t> scratch_;  // between the cipher and the obfuscation
};

bool server::listen_on() {
    uint16_t port = 0;
    listen_fd_ = open_listener(config_.listen_host, config_.listen_port, &port);
    if (listen_fd_ < 0 || !udp_.start(port)) return false;  // UDP on the same port
    // The event carries the port reported by open_listener rather than the configured one, which
    // would tell a reader nothing when it is 0.
    print_event(stdout, {"listen", {{"addr", config_.listen_host}, {"port", std::to_string(port)}}});
    return true;
}

int server::run() {
    if (!listen_on()) {
        report_node_error("listen", nullptr, errno);
        return 1;
    }
    ev_io_init(&accept_watcher_, on_accept, listen_fd_, EV_READ);
    accept_watcher_.data = this;
    ev_io_start(loop_, &accept_watcher_);
    // A one-shot timer that stays idle until accepting runs out of descriptors or memory.
    ev_timer_init(&accept_pause_, on_accept_resume, kAcceptPause, 0);
    accept_pause_.data = this;
    ev_signal_init(&sigint_, on_stop_signal, SIGINT);
    ev_signal_init(&sigterm_, on_stop_signal, SIGTERM);
    ev_signal_start(loop_, &sigint_);
    ev_signal_start(loop_, &sigterm_);
    ev_run(loop_, 0);
    return 0;
}

void server::on_accept(struct ev_loop*, ev_io* w, int) {
    auto* self = static_cast<server*>(w->data);
    // The limit lets other watchers have their turn. The listener's watcher is level-triggered, so
    // clients still waiting raise the event again on the next pass.
    for (int i = 0; i < 64; ++i) {
        const int fd = accept4(self->listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: pause instead of spinning on the listener.
                report_node_error("accept", nullptr, errno);
                ev_io_stop(self->loop_, &self->accept_watcher_);
                ev_timer_start(self->loop_, &self->accept_pause_);
            }
            return;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto c = std::make_unique<connection>(self->config_, self->key_);
        c->owner = self;
        c->id = self->next_id_++;
        c->client_fd = fd;
        ev_io_init(&c->client_read, on_client_read, fd, EV_READ);
        ev_io_init(&c->client_write, on_client_write, fd, EV_WRITE);
        // The timer is prepared but not started; refuse and connect_to set their own time and
        // start it.
        ev_timer_init(&c->timer, on_timer, kConnectTimeout, 0);
        // The watchers keep the raw pointer. Moving the unique_ptr into the map below does not
        // move the object, so the pointer stays good.
        c->client_read.data = c->client_write.data = c->timer.data = c.get();
        ev_io_start(self->loop_, &c->client_read);
        self->connections_.emplace(c->id, std::move(c));
    }
}

void server::on_accept_resume(struct ev_loop*, ev_timer* w, int) {
    auto* self = static_cast<server*>(w->data);
    ev_io_start(self->loop_, &self->accept_watcher_);
}

void server::on_client_read(struct ev_loop*, ev_io* w, int) {
    auto* c = static_cast<connection*>(w->data);
    server* self = c->owner;
    // One read per event, at most 128 KiB, keeps a busy client from holding the loop.
    const ssize_t n = recv(c->client_fd, self->read_buffer_.data(), self->read_buffer_.size(), 0);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) self->close(c);
        return;
    }
    if (c->state == phase::refusing) {
        if (n == 0) self->close(c);
        return;  // whatever follows a refused request is dropped
    }
    if (n == 0) {
        c->client_eof = true;
        ev_io_stop(self->loop_, &c->client_read);
        // An end before relaying means there is no destination to pass it on to, so the connection
        // is dropped. While relaying it becomes a half-close, and if bytes are still queued, flush
        // shuts the write side after the last of them.
        if (c->state != phase::relaying) return self->close(c);
        if (c->to_target.empty()) shutdown(c->target_fd, SHUT_WR);
        return self->finish_if_done(c);
    }
    std::span<const uint8_t> cipher_text(self->read_buffer_.data(), static_cast<size_t>(n));
    if (self->config_.obfs != obfs_kind::none) {
        self->scratch_.clear();
        if (!c->obfs.unwrap(cipher_text, self->scratch_)) return self->close_with_error(c, "obfuscation");
        // The span now points into scratch_, which must stay unchanged until decrypt has read it.
        // It may be empty while the client's opening is still incomplete.
        cipher_text = self->scratch_;
    }
    const bool have_request = c->state != phase::header;
    // Until the request is complete the plaintext collects in `head`; afterwards it goes straight
    // onto the queue to the destination.
    if (!c->decoder.decrypt(cipher_text, have_request ? c->to_target.bytes : c->head))
        return self->close_with_error(c, "cipher");
    if (!have_request) return self->take_request(c);
    self->flush(c, true);
}

void server::take_request(connection* c) {
    size_t used = 0;
    // The parser starts at the front of `head` each time, so need_more just waits for the next
    // read to lengthen it.
    switch (parse_node_request(c->head, c->request, used)) {
    case parse_status::need_more: return;
    case parse_status::malformed: return close_with_error(c, "request");
    case parse_status::complete: break;
    }
    if (!config_.credentials.accepts(c->request)) return refuse(c);
    print_event(stdout, request_event("accept", c->request));
    // What follows the request is already data for the destination: with 16 bytes in `head` and a
    // request of 13, the last 3 are queued.
    c->to_target.bytes.assign(c->head.begin() + static_cast<ptrdiff_t>(used), c->head.end());
    c->head = {};
    start_connect(c);
}

void server::refuse(connection* c) {
    print_event(stdout, request_event("refuse", c->request));
    // The refusal goes out bare: neither encrypted nor obfuscated.
    send(c->client_fd, kRefusal.data(), kRefusal.size(), MSG_NOSIGNAL);
    // Only the write side is shut. Closing a socket with unread input can make TCP send a reset,
    // and the client could then lose the refusal; so reading goes on until the client closes or
    // the timer ends.
    shutdown(c->client_fd, SHUT_WR);
    c->state = phase::refusing;
    ev_timer_set(&c->timer, kRefusalLinger, 0);
    ev_timer_start(loop_, &c->timer);
}

void server::start_connect(connection* c) {
    const node_request& r = c->request;
    sockaddr_storage address{};
    socklen_t length;
    // Further client bytes wait in the socket's buffer, and a hang-up goes unnoticed until reading
    // resumes.
    ev_io_stop(loop_, &c->client_read);  // until the destination is connected
    if (!request_address(r, &address, &length)) {
        // For names the mapping comes first, then a name that is itself an IP literal, then the
        // resolver if it is enabled. The result for a mapped address is not checked because the
        // command line refuses mappings to anything but an IP.
        const auto mapped = config_.names.find(to_lower(r.host));
        if (mapped != config_.names.end()) {
            ip_literal_address(mapped->second, r.port, &address, &length);
        } else if (!ip_literal_address(r.host, r.port, &address, &length)) {
            if (!config_.resolve) return close_with_error(c, "unknown-name");
            c->state = phase::resolving;
            // The id is handed over instead of the pointer, since the connection may be closed
            // before the answer comes. Ids count upwards, so a late answer does not match a newer
            // connection.
            resolver_.lookup(c->id, r.host, r.port);
            return;
        }
    }
    connect_to(c, address);
}

void server::on_resolved(uint64_t id, std::optional<sockaddr_storage> address) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;  // closed meanwhile
    connection* c = found->second.get();
    if (!address) return close_with_error(c, "resolve");
    connect_to(c, *address);
}

void server::connect_to(connection* c, const sockaddr_storage& address) {
    const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    c->target_fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->target_fd < 0) return close_with_error(c, "socket", errno);
    const int on = 1;
    setsockopt(c->target_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A non-blocking connect normally reports EINPROGRESS. An immediate success takes the same
    // path, because a connected socket is writable and raises the write event at once.
    if (connect(c->target_fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno != EINPROGRESS)
        return close_with_error(c, "connect", errno);
    c->state = phase::connecting;
    ev_io_init(&c->target_read, on_target_read, c->target_fd, EV_READ);
    ev_io_init(&c->target_write, on_target_write, c->target_fd, EV_WRITE);
    c->target_read.data = c->target_write.data = c;
    ev_io_start(loop_, &c->target_write);
    ev_timer_set(&c->timer, kConnectTimeout, 0);
    ev_timer_start(loop_, &c->timer);
}

void server::connected(connection* c) {
    c->state = phase::relaying;
    ev_timer_stop(loop_, &c->timer);
    ev_io_start(loop_, &c->target_read);
    // This comes last because a failed send closes the connection. With nothing queued it starts
    // client reading straight away.
    flush(c, true);  // the client's first data; reading from the client resumes once it is out
}

void server::on_target_write(struct ev_loop*, ev_io* w, int) {
    auto* c = static_cast<connection*>(w->data);
    server* self = c->owner;
    if (c->state == phase::connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        // The socket becomes writable when the connect fails as well, so the outcome, such as
        // ECONNREFUSED, has to be read from SO_ERROR.
        getsockopt(c->target_fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return self->close_with_error(c, "connect", error);
        return self->connected(c);
    }
    self->flush(c, true);
}

void server::on_target_read(struct ev_loop*, ev_io* w, int) {
    auto* c = static_cast<connection*>(w->data);
    server* self = c->owner;
    const ssize_t n = recv(c->target_fd, self->read_buffer_.data(), self->read_buffer_.size(), 0);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) self->close(c);
        return;
    }
    if (n == 0) {
        c->target_eof = true;
        ev_io_stop(self->loop_, &c->target_read);
        // With bytes still queued for the client, the shutdown is left to flush, so the end of the
        // stream arrives after the data.
        if (c->to_client.empty()) shutdown(c->client_fd, SHUT_WR);
        return self->finish_if_done(c);
    }
    const std::span<const uint8_t> plain(self->read_buffer_.data(), static_cast<size_t>(n));
    if (self->config_.obfs == obfs_kind::none) {
        c->encoder.encrypt(plain, c->to_client.bytes);
    } else {
        self->scratch_.clear();
        // Encryption comes before wrapping, the reverse of the client path, so that the framing
        // stays readable on the wire.
        c->encoder.encrypt(plain, self->scratch_);
        c->obfs.wrap(self->scratch_, c->to_client.bytes);
    }
    self->flush(c, false);
}

void server::on_client_write(struct ev_loop*, ev_io* w, int) {
    auto* c = static_cast<connection*>(w->data);
    c->owner->flush(c, false);
}

void server::on_timer(struct ev_loop*, ev_timer* w, int) {
    auto* c = static_cast<connection*>(w->data);
    if (c->state == phase::connecting) return c->owner->close_with_error(c, "connect-timeout");
    // Here the linger after a refusal has run out; the refusal was already reported, so no error
    // is printed.
    c->owner->close(c);
}

// Sends what is queued toward one side. While bytes wait, reading from the
// other side stops; once drained it resumes, or the write side is shut when
// the other side has ended. False when the connection was closed.
bool server::flush(connection* c, bool to_target) {
    byte_queue& q = to_target ? c->to_target : c->to_client;
    const int fd = to_target ? c->target_fd : c->client_fd;
    ev_io* writer = to_target ? &c->target_write : &c->client_write;
    ev_io* source = to_target ? &c->client_read : &c->target_read;
    const bool source_ended = to_target ? c->client_eof : c->target_eof;
    while (!q.empty()) {
        const ssize_t n = send(fd, q.bytes.data() + q.sent, q.bytes.size() - q.sent, MSG_NOSIGNAL);
        if (n < 0) {
            // Either error leaves the rest in the queue for the write watcher to send later.
            if (errno == EAGAIN || errno == EINTR) break;
            close(c);
            return false;
        }
        q.consume(static_cast<size_t>(n));
    }
    if (!q.empty()) {
        // This bounds memory: the queue grows by one read, then its source is silent until it
        // drains. If 60 of 100 bytes went out, the other 40 must go before more is read.
        ev_io_stop(loop_, source);
        ev_io_start(loop_, writer);
        return true;
    }
    // A socket with buffer space is writable all the time, so leaving the watcher on with an empty
    // queue would keep the loop spinning.
    ev_io_stop(loop_, writer);
    // Reading from an ended side is not restarted, because each recv would return 0 again.
    if (source_ended) {
        shutdown(fd, SHUT_WR);
        finish_if_done(c);
        return connections_.count(c->id) != 0;
    }
    ev_io_start(loop_, source);
    return true;
}

void server::finish_if_done(connection* c) {
    // Both ends and both queues must be finished; closing sooner would lose queued bytes or cut
    // off a side that is still sending.
    if (c->client_eof && c->target_eof && c->to_client.empty() && c->to_target.empty()) close(c);
}

void server::close_with_error(connection* c, std::string_view what, int error) {
    // The report has to come before close, which frees the request it points to. For errors before
    // parsing is complete, that request still holds its defaults.
    report_node_error(what, &c->request, error);
    close(c);
}

void server::close(connection* c) {
    // libev must let go of the watchers before their descriptors are closed and their memory is
    // freed. The erase at the end destroys the connection itself.
    for (ev_io* w : {&c->client_read, &c->client_write, &c->target_read, &c->target_write}) ev_io_stop(loop_, w);
    ev_timer_stop(loop_, &c->timer);
    ::close(c->client_fd);
    if (c->target_fd >= 0) ::close(c->target_fd);
    connections_.erase(c->id);
}

}  // namespace

int run_node(const node_config& config) {
    ensure_sodium();
    // The socket sends here pass MSG_NOSIGNAL, but an event printed to a closed pipe on stdout
    // would still end the process without this.
    std::signal(SIGPIPE, SIG_IGN);
    // A relayed connection takes two descriptors, one for each side.
    raise_descriptor_limit();
    server node(config);
    return node.run();
}
