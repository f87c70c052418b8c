#include "origin_server.h"

#include <ev.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "event_line.h"
#include "origin_body.h"
#include "sockets.h"
#include "text.h"

namespace {

constexpr size_t kMaxRequestHeader = 16 * 1024;
constexpr size_t kBodyChunk = 256 * 1024;

std::optional<uint64_t> parse_number(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct request_head {
    std::string method, target, version, host;
    std::optional<uint64_t> content_length;
    bool keep_alive = true;
};

// Request line and the headers this server cares about; nullopt when malformed.
std::optional<request_head> parse_head(std::string_view head) {
    request_head r;
    size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2) return std::nullopt;
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    r.version = std::string(line.substr(sp2 + 1));
    if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") return std::nullopt;
    r.keep_alive = r.version == "HTTP/1.1";
    for (size_t at = line_end + 2; at < head.size();) {
        line_end = head.find("\r\n", at);
        const std::string_view field = head.substr(at, line_end - at);
        at = line_end + 2;
        const size_t colon = field.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        const std::string_view name = field.substr(0, colon);
        if (equals_ignoring_case(name, "Host")) {
            r.host = std::string(value);
        } else if (equals_ignoring_case(name, "Content-Length")) {
            r.content_length = parse_number(value);
            if (!r.content_length) return std::nullopt;
        } else if (equals_ignoring_case(name, "Connection")) {
            if (equals_ignoring_case(value, "close")) r.keep_alive = false;
            if (equals_ignoring_case(value, "keep-alive")) r.keep_alive = true;
        }
    }
    return r;
}

enum class phase { head, upload, respond };

struct client {
    int fd = -1;
    ev_io reader{}, writer{};
    phase state = phase::head;
    std::vector<uint8_t> in;        // received, not yet handled
    std::vector<uint8_t> out;       // response bytes ready to send
    size_t out_sent = 0;
    uint64_t body_offset = 0, body_left = 0;  // generated body still to send
    uint64_t length = 0;                       // of the response body under way
    uint64_t upload_left = 0;
    std::unique_ptr<sha256_stream> upload_hash;
    bool keep_alive = true;
    bool peer_ended = false;
};

class origin {
public:
    explicit origin(struct ev_loop* loop) : loop_(loop) {}
    ~origin() {
        while (!clients_.empty()) close(clients_.begin()->second.get());
        for (auto [fd, watcher] : {std::pair{listen_fd_, &acceptor_}, {udp_fd_, &echo_}}) {
            if (fd < 0) continue;
            ev_io_stop(loop_, watcher);
            ::close(fd);
        }
    }
    bool start(const std::string& host, uint16_t port);

private:
    static void on_accept(struct ev_loop*, ev_io* w, int);
    static void on_datagram(struct ev_loop*, ev_io* w, int);
    static void on_read(struct ev_loop*, ev_io* w, int);
    static void on_write(struct ev_loop*, ev_io* w, int);
    void handle(client* c);
    bool take_head(client* c);
    void respond(client* c, std::string_view status, std::string_view type, uint64_t length, std::string_view body);
    void send_more(client* c);
    void close(client* c);

    struct ev_loop* loop_;
    int listen_fd_ = -1;
    ev_io acceptor_{};
    int udp_fd_ = -1;
    ev_io echo_{};
    std::unordered_map<int, std::unique_ptr<client>> clients_;
    std::vector<uint8_t> read_buffer_ = std::vector<uint8_t>(64 * 1024);
};

bool origin::start(const std::string& host, uint16_t port) {
    uint16_t bound = 0;
    listen_fd_ = open_listener(host, port, &bound);
    if (listen_fd_ < 0) return false;
    udp_fd_ = open_udp_socket(host, bound);
    if (udp_fd_ < 0) return false;
    ev_io_init(&acceptor_, on_accept, listen_fd_, EV_READ);
    acceptor_.data = this;
    ev_io_start(loop_, &acceptor_);
    ev_io_init(&echo_, on_datagram, udp_fd_, EV_READ);
    echo_.data = this;
    ev_io_start(loop_, &echo_);
    print_event(stdout, {"listen", {{"addr", host}, {"port", std::to_string(bound)}}});
    return true;
}

void origin::on_accept(struct ev_loop*, ev_io* w, int) {
    auto* self = static_cast<origin*>(w->data);
    for (int i = 0; i < 64; ++i) {
        const int fd = accept4(self->listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_unique<client>();
        c->fd = fd;
        ev_io_init(&c->reader, on_read, fd, EV_READ);
        ev_io_init(&c->writer, on_write, fd, EV_WRITE);
        c->reader.data = c->writer.data = self;
        ev_io_start(self->loop_, &c->reader);
        self->clients_.emplace(fd, std::move(c));
    }
}

void origin::on_datagram(struct ev_loop*, ev_io* w, int) {
    auto* self = static_cast<origin*>(w->data);
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(self->udp_fd_, self->read_buffer_.data(), self->read_buffer_.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return;
        sendto(self->udp_fd_, self->read_buffer_.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               length);
    }
}

void origin::on_read(struct ev_loop*, ev_io* w, int) {
    auto* self = static_cast<origin*>(w->data);
    client* c = self->clients_.at(w->fd).get();
    const ssize_t n = recv(c->fd, self->read_buffer_.data(), self->read_buffer_.size(), 0);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) self->close(c);
        return;
    }
    if (n == 0) {
        c->peer_ended = true;
        ev_io_stop(self->loop_, &c->reader);
    } else {
        c->in.insert(c->in.end(), self->read_buffer_.begin(), self->read_buffer_.begin() + n);
    }
    self->handle(c);
}

void origin::on_write(struct ev_loop*, ev_io* w, int) {
    auto* self = static_cast<origin*>(w->data);
    self->send_more(self->clients_.at(w->fd).get());
}

// Works through the received bytes until a response is under way or more
// input is needed. Requests queued behind it wait until it is sent.
void origin::handle(client* c) {
    while (true) {
        if (c->state == phase::respond) return;
        if (c->state == phase::upload) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(c->upload_left, c->in.size()));
            c->upload_hash->update(std::span(c->in.data(), take));
            c->in.erase(c->in.begin(), c->in.begin() + static_cast<ptrdiff_t>(take));
            c->upload_left -= take;
            if (c->upload_left > 0) {
                if (c->peer_ended) return close(c);
                return;
            }
            const std::string digest = c->upload_hash->hex_digest() + "\n";
            c->upload_hash.reset();
            respond(c, "200 OK", "text/plain", digest.size(), digest);
            return;
        }
        if (!take_head(c)) return;
    }
}

// Takes one request head off the input and starts its answer; false when
// there is none yet (or the client is gone).
bool origin::take_head(client* c) {
    const std::string_view text(reinterpret_cast<const char*>(c->in.data()), c->in.size());
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (c->in.size() > kMaxRequestHeader || c->peer_ended) close(c);
        return false;
    }
    const auto head = parse_head(text.substr(0, end + 2));
    c->in.erase(c->in.begin(), c->in.begin() + static_cast<ptrdiff_t>(end + 4));
    if (!head) {
        print_event(stderr, {"error", {{"what", "request"}}});
        close(c);
        return false;
    }
    print_event(stdout, {"request", {{"method", head->method}, {"target", head->target}, {"host", head->host}}});
    c->keep_alive = head->keep_alive;

    // A request through a plain HTTP proxy names its target in absolute form.
    std::string_view target = head->target;
    if (target.substr(0, 7) == "http://") {
        const size_t path = target.find('/', 7);
        target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
    if ((head->method == "POST" || head->method == "PUT") && target == "/sha256") {
        if (!head->content_length) {
            c->keep_alive = false;
            respond(c, "411 Length Required", "text/plain", 0, "");
            return false;
        }
        c->state = phase::upload;
        c->upload_left = *head->content_length;
        c->upload_hash = std::make_unique<sha256_stream>();
        return true;
    }
    if (head->content_length && *head->content_length > 0) {
        // Bodies are only taken by /sha256.
        c->keep_alive = false;
        respond(c, "400 Bad Request", "text/plain", 0, "");
        return false;
    }
    const std::string_view bytes_prefix = "/bytes/";
    if (head->method == "GET" && target.substr(0, bytes_prefix.size()) == bytes_prefix) {
        if (auto size = parse_number(target.substr(bytes_prefix.size()))) {
            c->body_offset = 0;
            c->body_left = *size;  // generated while it is sent
            respond(c, "200 OK", "application/octet-stream", *size, "");
            return false;
        }
    }
    if (head->method == "GET" && target == "/") {
        respond(c, "200 OK", "text/plain", 7, "origin\n");
    } else {
        respond(c, "404 Not Found", "text/plain", 10, "not found\n");
    }
    return false;
}

void origin::respond(client* c, std::string_view status, std::string_view type, uint64_t length,
                     std::string_view body) {
    std::string head = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                       "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (!c->keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    c->out.insert(c->out.end(), head.begin(), head.end());
    c->out.insert(c->out.end(), body.begin(), body.end());
    c->length = length;
    c->state = phase::respond;
    ev_io_stop(loop_, &c->reader);
    send_more(c);
}

void origin::send_more(client* c) {
    while (true) {
        if (c->out_sent == c->out.size() && c->body_left > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kBodyChunk, c->body_left));
            c->out.resize(n);
            c->out_sent = 0;
            fill_origin_body(c->body_offset, c->out);
            c->body_offset += n;
            c->body_left -= n;
        }
        if (c->out_sent == c->out.size()) break;
        const ssize_t n = send(c->fd, c->out.data() + c->out_sent, c->out.size() - c->out_sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                ev_io_start(loop_, &c->writer);
                return;
            }
            return close(c);
        }
        c->out_sent += static_cast<size_t>(n);
    }
    // The response is out.
    print_event(stdout, {"sent", {{"bytes", std::to_string(c->length)}}});
    ev_io_stop(loop_, &c->writer);
    c->out.clear();
    c->out_sent = 0;
    if (!c->keep_alive) return close(c);
    c->state = phase::head;
    if (!c->peer_ended) ev_io_start(loop_, &c->reader);
    handle(c);
}

void origin::close(client* c) {
    ev_io_stop(loop_, &c->reader);
    ev_io_stop(loop_, &c->writer);
    ::close(c->fd);
    clients_.erase(c->fd);
}

void on_stop_signal(struct ev_loop* loop, ev_signal*, int) { ev_break(loop, EVBREAK_ALL); }

}  // namespace

int run_origin(const std::string& host, uint16_t port) {
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    struct ev_loop* loop = ev_default_loop(0);
    ev_signal sigint, sigterm;
    ev_signal_init(&sigint, on_stop_signal, SIGINT);
    ev_signal_init(&sigterm, on_stop_signal, SIGTERM);
    ev_signal_start(loop, &sigint);
    ev_signal_start(loop, &sigterm);
    {
        origin server(loop);
        if (!server.start(host, port)) {
            print_event(stderr, {"error", {{"what", "listen"}, {"errno", std::to_string(errno)}}});
            return 1;
        }
        ev_run(loop, 0);
    }
    ev_signal_stop(loop, &sigint);
    ev_signal_stop(loop, &sigterm);
    return 0;
}
