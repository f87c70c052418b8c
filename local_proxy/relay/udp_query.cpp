// One-shot queries: a DNS datagram the cache could not answer (or one sealed
// for the node) goes out from a socket of its own, whose one right answer is
// relayed to the client. Queries live at most 3 s.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "common/address.h"
#include "dns/dns_cache.h"
#include "relay/udp_relay.h"

namespace {

std::array<udp_query*, kUdpBuckets> query_buckets{};
int query_total = 0;

size_t bucket_of(int fd) { return static_cast<size_t>(fd * 177) % kUdpBuckets; }

// The answer a direct query waits for: a DNS response with its ID.
bool is_awaited_answer(const udp_query* q, std::span<const uint8_t> reply) {
    if (!q->check_id) return true;
    return reply.size() >= 12 && (reply[2] & 0x80) != 0 && (reply[0] << 8 | reply[1]) == q->id;
}

void udp_query_recv_cb(struct ev_loop*, ev_io* w, int revents) {
    if (!udp_running() || !(revents & EV_READ)) return;
    auto* q = static_cast<udp_query*>(w->data);
    uint8_t buf[kUdpDatagramMax + 1];
    udp_peer from;
    const ssize_t n = udp_receive(q->fd, udp_socket_kind::query, buf, &from);
    if (n <= 0) return;
    const std::span<const uint8_t> reply(buf, static_cast<size_t>(n));
    // Anything but the answer from the server asked leaves the query waiting
    // for it (until its expiry).
    if (!same_socket_address(from.addr, q->target) || !is_awaited_answer(q, reply)) return;
    if (q->proxied) {
        udp_relay_node_reply(q->listener, q->crypto, q->client, reply);
    } else {
        if (q->port == 53) dns_cache_snoop_response(reinterpret_cast<const char*>(reply.data()), reply.size());
        udp_send_to_client(q->listener, q->client, q->client_header.view(), reply);
    }
    free_udp_query(q);
}

}  // namespace

int udp_query_count() { return query_total; }

bool start_udp_query(udp_listener* l, const udp_peer& client, std::span<const uint8_t> header, uint16_t port,
                     std::span<const uint8_t> payload, const sockaddr_storage& target, bool proxied, bool check_id,
                     uint16_t id) {
    const int fd = create_udp_client_socket(target.ss_family == AF_INET6);
    if (fd < 0) return false;
    if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target),
               sockaddr_len(reinterpret_cast<const sockaddr*>(&target))) != static_cast<ssize_t>(payload.size())) {
        close(fd);
        return false;
    }
    std::unique_ptr<udp_query> q(new (std::nothrow) udp_query);
    if (!q || l->query_count >= kMaxUdpQueries) {
        close(fd);
        return false;
    }
    q->fd = fd;
    q->check_id = check_id;
    q->port = port;
    q->proxied = proxied;
    q->id = id;
    q->crypto = l->crypto;
    q->expiry = udp_now_ms() + kUdpQueryLifeMs;
    q->client_header.assign(header);
    q->client = client;
    q->target = target;
    q->listener = l;
    ev_io_init(&q->watcher, udp_query_recv_cb, fd, EV_READ);
    q->watcher.data = q.get();
    ev_io_start(udp_loop(), &q->watcher);
    const size_t b = bucket_of(fd);
    q->next = query_buckets[b];
    query_buckets[b] = q.get();
    ++l->query_count;
    ++query_total;
    q.release();
    return true;
}

void free_udp_query(udp_query* q) {
    if (!q) return;
    if (udp_loop()) ev_io_stop(udp_loop(), &q->watcher);
    if (unlink_from_bucket(query_buckets[bucket_of(q->fd)], q)) {
        --q->listener->query_count;
        --query_total;
    }
    close(q->fd);
    delete q;
}

void free_expired_udp_queries(uint64_t now) {
    for_each_in_buckets(query_buckets, [now](udp_query* q) {
        if (q->expiry < now) free_udp_query(q);
    });
}

void free_every_udp_query() { for_each_in_buckets(query_buckets, free_udp_query); }
