/*
 * Relays datagrams between clients and destinations on one event loop. A datagram arriving on the
 * listening socket is opened, parsed, checked against the credentials and sent on from a socket
 * kept for its pair of client and destination. A reply on that socket is put behind its sender's
 * address, sealed and returned through the listening socket. Both directions share the same three
 * buffers, which works because the callbacks run one at a time. A timer closes flows that have
 * gone quiet.
 */
#include "node_udp.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "event_line.h"
#include "node_events.h"
#include "sockets.h"
#include "text.h"

udp_relay::udp_relay(struct ev_loop* loop, const node_config& config, const cipher_key& key)
    : loop_(loop), config_(config), key_(key) {}

// close() erases the flow from the map, which is what ends the loop. fd_ is still -1 if start()
// was not called or failed, and then neither watcher was started and there is nothing to stop.
udp_relay::~udp_relay() {
    while (!flows_.empty()) close(flows_.begin()->second.get());
    if (fd_ >= 0) {
        ev_io_stop(loop_, &watcher_);
        ev_timer_stop(loop_, &sweep_);
        ::close(fd_);
    }
}

bool udp_relay::start(uint16_t port) {
    fd_ = open_udp_socket(config_.listen_host, port);
    if (fd_ < 0) return false;
    ev_io_init(&watcher_, on_datagram, fd_, EV_READ);
    // The loop hands the callbacks only the watcher, so data leads back to the relay, which must
    // outlive both watchers.
    watcher_.data = this;
    ev_io_start(loop_, &watcher_);
    ev_timer_init(&sweep_, on_sweep, 5.0, 5.0);
    sweep_.data = this;
    ev_timer_start(loop_, &sweep_);
    return true;
}

void udp_relay::on_datagram(struct ev_loop*, ev_io* w, int) {
    auto* self = static_cast<udp_relay*>(w->data);
    // At most 64 datagrams are taken per wake-up, so a busy socket cannot hold up the rest of the
    // loop. What is left makes the socket readable again on the next round.
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage client{};
        socklen_t length = sizeof client;
        const ssize_t n = recvfrom(self->fd_, self->buffer_.data(), self->buffer_.size(), 0,
                                   reinterpret_cast<sockaddr*>(&client), &length);
        // Only a negative result ends the batch; an empty datagram gives 0 and goes on to relay()
        // like the others.
        if (n < 0) return;
        self->relay(client, length, std::span(self->buffer_.data(), static_cast<size_t>(n)));
    }
}

void udp_relay::relay(const sockaddr_storage& client, socklen_t client_length, std::span<const uint8_t> datagram) {
    plain_.clear();
    if (!open_datagram(config_.cipher, key_, datagram, plain_)) return report_node_error("udp-cipher");
    node_request request;
    size_t used = 0;
    // A datagram has no continuation, so a request that is merely incomplete is an error here too.
    if (parse_node_request(plain_, request, used) != parse_status::complete) return report_node_error("udp-request");
    if (!config_.credentials.accepts(request)) {
        // Nothing is said to a refused datagram: it is dropped.
        print_event(stdout, request_event("udp-refuse", request));
        return;
    }
    // Printed once the credentials pass, before the destination is resolved, so an unknown name
    // yields this event and an error as well.
    print_event(stdout, request_event("udp-accept", request));

    sockaddr_storage target{};
    socklen_t target_length = 0;
    bool known = true;
    // A name is looked up in the configured table in lower case. Without an entry the host text
    // itself must be an address literal, or the datagram is dropped.
    if (request.address_type == 3) {
        const auto mapped = config_.names.find(to_lower(request.host));
        known = ip_literal_address(mapped != config_.names.end() ? mapped->second : request.host, request.port,
                                   &target, &target_length);
    } else {
        request_address(request, &target, &target_length);
    }
    if (!known) return report_node_error("unknown-name", &request);
    flow* f = flow_for(client, client_length, target, target_length);
    if (!f) return;
    const auto data = std::span(plain_).subspan(used);
    if (sendto(f->fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&target), target_length) < 0)
        report_node_error("udp-send", &request, errno);
}

udp_relay::flow* udp_relay::flow_for(const sockaddr_storage& client, socklen_t client_length,
                                     const sockaddr_storage& target, socklen_t target_length) {
    // The raw bytes of both addresses form the key, so one client talking to two destinations gets
    // two flows and two sockets.
    std::string key(reinterpret_cast<const char*>(&client), client_length);
    key.append(reinterpret_cast<const char*>(&target), target_length);
    const auto found = flows_.find(key);
    if (found != flows_.end()) {
        found->second->last_used = ev_now(loop_);
        return found->second.get();
    }
    // The limit stops new flows only. Known ones were returned above and keep working, and room
    // comes back as the sweep closes idle ones.
    if (flows_.size() >= kMaxFlows) {
        report_node_error("udp-flows");
        return nullptr;
    }
    auto f = std::make_unique<flow>();
    f->fd = socket(target.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (f->fd < 0) {
        report_node_error("socket", nullptr, errno);
        return nullptr;
    }
    f->owner = this;
    f->key = key;
    f->client = client;
    f->client_length = client_length;
    f->last_used = ev_now(loop_);
    // The loop keeps a pointer to this watcher. The flow lives on the heap behind a unique_ptr, so
    // its address holds when the map rehashes.
    ev_io_init(&f->watcher, on_reply, f->fd, EV_READ);
    f->watcher.data = f.get();
    ev_io_start(loop_, &f->watcher);
    return flows_.emplace(key, std::move(f)).first->second.get();
}

void udp_relay::on_reply(struct ev_loop*, ev_io* w, int) {
    auto* f = static_cast<flow*>(w->data);
    udp_relay* self = f->owner;
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(f->fd, self->buffer_.data(), self->buffer_.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return;
        f->last_used = ev_now(self->loop_);
        // The replying address and port in front: ATYP 1 or 4.
        self->plain_.clear();
        // Address and port are copied as they lie in the socket address, already in network order.
        // The prefix is 1 + 4 + 2 = 7 bytes for IPv4 and 1 + 16 + 2 = 19 for IPv6.
        if (from.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
            self->plain_.push_back(1);
            const auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr);
            self->plain_.insert(self->plain_.end(), b, b + 4);
            const auto* p = reinterpret_cast<const uint8_t*>(&a->sin_port);
            self->plain_.insert(self->plain_.end(), p, p + 2);
        } else {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
            self->plain_.push_back(4);
            const auto* b = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
            self->plain_.insert(self->plain_.end(), b, b + 16);
            const auto* p = reinterpret_cast<const uint8_t*>(&a->sin6_port);
            self->plain_.insert(self->plain_.end(), p, p + 2);
        }
        self->plain_.insert(self->plain_.end(), self->buffer_.begin(), self->buffer_.begin() + n);
        self->sealed_.clear();
        seal_datagram(self->config_.cipher, self->key_, self->plain_, self->sealed_);
        // Sent from the listening socket, so the client sees the reply come from the port it wrote
        // to.
        sendto(self->fd_, self->sealed_.data(), self->sealed_.size(), 0, reinterpret_cast<sockaddr*>(&f->client),
               f->client_length);
    }
}

void udp_relay::on_sweep(struct ev_loop*, ev_timer* w, int) {
    auto* self = static_cast<udp_relay*>(w->data);
    const ev_tstamp now = ev_now(self->loop_);
    // Idle flows are gathered first because close() erases from the map and would break the
    // iteration. With a sweep every 5 seconds, a flow goes roughly 60 to 65 seconds after its last
    // datagram.
    std::vector<flow*> idle;
    for (auto& [key, f] : self->flows_)
        if (now - f->last_used > kFlowIdle) idle.push_back(f.get());
    for (flow* f : idle) self->close(f);
}

// The watcher is stopped before its descriptor is closed, as libev requires. Erasing the entry
// destroys the flow, so f must not be used after this call.
void udp_relay::close(flow* f) {
    ev_io_stop(loop_, &f->watcher);
    ::close(f->fd);
    flows_.erase(f->key);
}
