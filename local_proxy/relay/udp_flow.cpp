// UDP flows: one socket per client, destination and port, found again through
// a 256-bucket table, so that replies need no lookup. A flow lives until 600 s
// after its last datagram either way (or until teardown).
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "common/address.h"
#include "common/log.h"
#include "dns/dns_resolver.h"
#include "relay/udp_relay.h"

namespace {

std::array<udp_flow*, kUdpBuckets> flow_buckets{};
int flow_count = 0;

void udp_flow_recv_cb(struct ev_loop* loop, ev_io* w, int revents);

uint32_t bucket_of(const udp_peer& client, const std::string& text, uint16_t port) {
    return udp_flow_hash(client.key(), text, port) % kUdpBuckets;
}

// A flow record with its key, route and client header, not yet linked.
std::unique_ptr<udp_flow> new_flow(udp_listener* l, const udp_peer& client, std::span<const uint8_t> header,
                                   const s5udp_header& h, const acl_result& route) {
    std::unique_ptr<udp_flow> f(new (std::nothrow) udp_flow);
    if (!f) return nullptr;
    f->port = h.port;
    f->dest_text = h.text;
    f->expiry = udp_now_ms() + kUdpFlowLifeMs;
    f->block = route.block != 0;
    f->direct = route.direct != 0;
    f->proxy = route.proxy != 0;
    f->verdict = route.verdict;
    f->name.assign(route.name, static_cast<size_t>(route.name_len));
    f->client_header.assign(header);
    f->client = client;
    f->listener = l;
    f->crypto = l->crypto;
    f->bucket = bucket_of(client, f->dest_text, f->port);
    ev_io_init(&f->watcher, udp_flow_recv_cb, -1, EV_READ);
    f->watcher.data = f.get();
    return f;
}

void link_flow(udp_flow* f) {
    f->next = flow_buckets[f->bucket];
    flow_buckets[f->bucket] = f;
    ++flow_count;
}

// A flow's socket: replies to a burst the client sent come back as one.
int open_flow_socket(const sockaddr_storage& to) {
    const int fd = create_udp_client_socket(to.ss_family == AF_INET6);
    if (fd >= 0) widen_receive_buffer(fd);
    return fd;
}

void start_watching(udp_flow* f) {
    ev_io_set(&f->watcher, f->fd, EV_READ);
    ev_io_start(udp_loop(), &f->watcher);
}

// False when the socket failed; a full send queue only drops the datagram.
bool send_to(int fd, std::span<const uint8_t> payload, const sockaddr_storage& to) {
    const ssize_t n = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                             sockaddr_len(reinterpret_cast<const sockaddr*>(&to)));
    return n == static_cast<ssize_t>(payload.size()) || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS));
}

void udp_flow_recv_cb(struct ev_loop*, ev_io* w, int revents) {
    if (!udp_running() || !(revents & EV_READ)) return;
    auto* f = static_cast<udp_flow*>(w->data);
    if (!f->listener || f->fd < 0) return;
    uint8_t buf[kUdpDatagramMax + 1];
    udp_peer from;
    const ssize_t n = udp_receive(f->fd, udp_socket_kind::flow, buf, &from);
    if (n <= 0) return;
    // Only the address this socket sends to may answer on it.
    if (!same_socket_address(from.addr, f->dest)) return;
    f->expiry = udp_now_ms() + kUdpFlowLifeMs;
    const std::span<const uint8_t> reply(buf, static_cast<size_t>(n));
    if (f->proxy) udp_relay_node_reply(f->listener, f->crypto, f->client, reply);
    else udp_send_to_client(f->listener, f->client, f->client_header.view(), reply);
}

// The resolver's answer for a resolving flow.
void udp_flow_dns_cb(dns_pending*, const sockaddr* addr, socklen_t addr_len, void* data) {
    if (!udp_running()) return;
    auto* f = static_cast<udp_flow*>(data);
    f->resolving = false;
    if (!addr || addr_len == 0 || static_cast<size_t>(addr_len) > sizeof(sockaddr_storage)) {
        LOGW("udprelay::dns fail host=%s port=%d", log_escape(f->dest_text).c_str(), f->port);
        free_udp_flow(f);
        return;
    }
    f->dest = sockaddr_storage{};
    memcpy(&f->dest, addr, addr_len);
    f->fd = open_flow_socket(f->dest);
    if (f->fd < 0) {
        f->fd = -1;
        free_udp_flow(f);
        return;
    }
    start_watching(f);
    for (const auto& payload : f->pending) {
        if (!send_to(f->fd, payload, f->dest)) {
            free_udp_flow(f);
            return;
        }
    }
    f->pending.clear();
}

}  // namespace

int udp_flow_count() { return flow_count; }

udp_flow* find_udp_flow(const udp_peer& client, const std::string& dest_text, uint16_t port) {
    for (udp_flow* f = flow_buckets[bucket_of(client, dest_text, port)]; f; f = f->next) {
        if (f->port == port && f->client.len == client.len && f->dest_text == dest_text &&
            memcmp(&f->client.addr, &client.addr, client.len) == 0)
            return f;
    }
    return nullptr;
}

void record_blocked_udp_flow(udp_listener* l, const udp_peer& client, const s5udp_header& h,
                             std::span<const uint8_t> header, const acl_result& route) {
    if (flow_count >= kMaxUdpFlows) return;
    if (auto f = new_flow(l, client, header, h, route)) link_flow(f.release());
}

bool create_udp_flow(udp_listener* l, const udp_peer& client, std::span<const uint8_t> header, const s5udp_header& h,
                     const acl_result& route, std::span<const uint8_t> payload, const sockaddr_storage& target) {
    if (flow_count >= kMaxUdpFlows) return false;
    auto f = new_flow(l, client, header, h, route);
    if (!f) return false;
    if (f->proxy) {
        const int block = build_auth_block(f->auth_block.data(), f->auth_block.size());
        if (block < 0 || buffer_alloc(&f->send_buf, kUdpBufferCapacity, kUdpHeadroom) < 0) {
            buffer_free(&f->send_buf);
            return false;
        }
        f->auth_block_len = static_cast<size_t>(block);
    }
    f->dest = target;
    f->fd = open_flow_socket(target);
    if (f->fd < 0 || !send_to(f->fd, payload, target)) {
        if (f->fd >= 0) close(f->fd);
        buffer_free(&f->send_buf);
        return false;
    }
    start_watching(f.get());
    link_flow(f.release());
    return true;
}

void create_resolving_udp_flow(udp_listener* l, const udp_peer& client, std::span<const uint8_t> header,
                               const s5udp_header& h, const acl_result& route, std::span<const uint8_t> payload) {
    if (flow_count >= kMaxUdpFlows) return;
    auto owned = new_flow(l, client, header, h, route);
    if (!owned) return;
    udp_flow* f = owned.release();
    f->resolving = true;
    link_flow(f);
    f->pending.emplace_back(payload.begin(), payload.end());
    if (vq_udns_resolve(h.name.c_str(), h.port, udp_flow_dns_cb, f) != 0) free_udp_flow(f);
}

void udp_flow_send(udp_flow* f, std::span<const uint8_t> datagram, const s5udp_header& h) {
    f->expiry = udp_now_ms() + kUdpFlowLifeMs;
    f->client_header.assign(datagram.first(h.length));
    if (f->block) return;
    if (f->proxy) {
        byte_buffer* b = &f->send_buf;
        if (!b->data || datagram.size() > kUdpDatagramMax) return;
        buffer_set(b, kUdpHeadroom, static_cast<int32_t>(datagram.size()));
        memcpy(b->data + b->idx, datagram.data(), datagram.size());
        size_t header_len = h.length;
        if (build_proxied_datagram(b, &header_len, h.atyp, h.port, f->name, {f->auth_block.data(), f->auth_block_len}) != 0 ||
            !udp_seal(f->crypto, b))
            return;
        if (!send_to(f->fd, {reinterpret_cast<const uint8_t*>(b->data + b->idx), static_cast<size_t>(b->len)}, f->dest))
            free_udp_flow(f);
        return;
    }
    const auto data = datagram.subspan(h.length);
    if (data.empty()) return;
    if (f->resolving) {
        if (f->pending.size() < kMaxPendingPayloads) f->pending.emplace_back(data.begin(), data.end());
        return;
    }
    if (!send_to(f->fd, data, f->dest)) free_udp_flow(f);
}

void free_udp_flow(udp_flow* f) {
    if (!f) return;
    vq_udns_cancel(f);
    f->pending.clear();
    if (udp_loop()) ev_io_stop(udp_loop(), &f->watcher);
    if (unlink_from_bucket(flow_buckets[f->bucket], f)) --flow_count;
    if (f->fd >= 0) close(f->fd);
    buffer_free(&f->send_buf);
    delete f;
}

void free_expired_udp_flows(uint64_t now) {
    for_each_in_buckets(flow_buckets, [now](udp_flow* f) {
        if (f->expiry < now) free_udp_flow(f);
    });
}

void free_every_udp_flow() { for_each_in_buckets(flow_buckets, free_udp_flow); }
