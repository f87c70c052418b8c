// velbo's UDP relay: one listener per local address takes SOCKS5 UDP
// requests; each datagram goes direct from a socket of its own flow, sealed to
// the node, answered from the DNS cache, or is dropped. Replies come back on
// the flow's (or a one-shot query's) socket. Single-threaded, on velbo's loop.
#pragma once

#include <ev.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "acl/acl_decide.h"
#include "common/byte_buffer.h"
#include "crypto/cipher.h"
#include "relay/udp_datagram.h"

constexpr size_t kMaxUdpListeners = 8;
constexpr int kMaxUdpFlows = 512;      // in the process
constexpr int kMaxUdpQueries = 512;    // per listener
constexpr size_t kUdpBuckets = 256;
constexpr size_t kMaxPendingPayloads = 8;  // per resolving flow
constexpr uint64_t kUdpFlowLifeMs = 600000;  // after the last datagram either way
constexpr uint64_t kUdpQueryLifeMs = 3000;
constexpr double kUdpSweepSeconds = 0.2;
// The receive buffer asked for on the listeners and flow sockets: room for a
// burst of this many of the longest datagrams, which clients send back to
// back faster than one loop turn reads them.
constexpr int kUdpBurstDatagrams = 1000;
constexpr int kUdpBurstReceiveBuffer = kUdpBurstDatagrams * static_cast<int>(kUdpDatagramMax);

struct udp_listener {
    ev_io watcher;  // udp_process_client
    int fd = -1;
    int query_count = 0;
    int ip_mode = 0;
    int host_mode = 0;
    const cipher_suite* crypto = nullptr;  // none for the method "none"
    sockaddr_storage node_addr{};
    struct ev_loop* loop = nullptr;
};

// The client's SOCKS5 UDP header, put back in front of what goes to it.
struct udp_client_header {
    std::array<uint8_t, kUdpHeaderMax> bytes{};
    size_t len = 0;
    void assign(std::span<const uint8_t> header);
    std::span<const uint8_t> view() const { return {bytes.data(), len}; }
};

// A client endpoint: the address a datagram came from.
struct udp_peer {
    sockaddr_storage addr{};
    socklen_t len = 0;
    std::span<const uint8_t> key() const { return {reinterpret_cast<const uint8_t*>(&addr), static_cast<size_t>(len)}; }
};

struct udp_flow {
    ev_io watcher;  // udp_flow_recv_cb
    int fd = -1;    // -1 while resolving and for a blocked flow
    uint16_t port = 0;
    std::string dest_text;  // as the client sent it
    uint64_t expiry = 0;
    bool block = false;
    bool direct = false;
    bool proxy = false;
    int verdict = 0;
    std::string name;  // found by the routing decision
    std::array<uint8_t, 256> auth_block{};
    size_t auth_block_len = 0;
    byte_buffer send_buf{};  // proxied flows
    udp_client_header client_header;
    udp_peer client;
    sockaddr_storage dest{};  // where its datagrams go: the destination, or the node
    udp_listener* listener = nullptr;
    const cipher_suite* crypto = nullptr;
    udp_flow* next = nullptr;
    uint32_t bucket = 0;
    bool resolving = false;
    std::deque<std::vector<uint8_t>> pending;
};

struct udp_query {
    ev_io watcher;  // udp_query_recv_cb
    int fd = -1;
    bool check_id = false;
    uint16_t port = 0;
    bool proxied = false;
    uint16_t id = 0;
    const cipher_suite* crypto = nullptr;
    uint64_t expiry = 0;
    udp_client_header client_header;
    udp_peer client;
    sockaddr_storage target{};  // the server it asked: replies from elsewhere are dropped
    udp_listener* listener = nullptr;
    udp_query* next = nullptr;
};

// Calls `fn` on every record of a bucket table; `fn` may free the record it
// is given (and only that one).
template <class T, class Fn>
void for_each_in_buckets(const std::array<T*, kUdpBuckets>& buckets, Fn fn) {
    for (T* head : buckets)
        for (T* p = head; p;) {
            T* next = p->next;
            fn(p);
            p = next;
        }
}

// Takes `item` out of the bucket list at `head`; false when it is not there.
template <class T>
bool unlink_from_bucket(T*& head, T* item) {
    for (T** p = &head; *p; p = &(*p)->next) {
        if (*p == item) {
            *p = item->next;
            return true;
        }
    }
    return false;
}

// ---- start-up and teardown

// A listener on host and port whose datagrams may go to the node at node
// host and port; 0, or -1 after logging.
int init_udp_proxy(const char* local_host, const char* local_port, const char* node_host, const char* node_port,
                   const cipher_suite* crypto, int ip_mode, int host_mode, bool ipv6_first);

// One listener per local address of the relay configuration, sealing with
// `crypto` (none for the method "none"). 0, or -11 when there are local
// addresses and none of them got a listener.
int init_udp_runtime(const cipher_suite* crypto);

// Teardown: every query and flow, then every listener.
void free_all_udp_flows();

// ---- sockets

int create_udp_server_socket(const char* host, const char* port);
int create_udp_client_socket(bool ipv6);
// Asks for a receive buffer of kUdpBurstReceiveBuffer bytes and keeps what the
// system grants: never an error, never less than the socket had.
void widen_receive_buffer(int fd);

// ---- shared by the listener, flows and queries

bool udp_running();
struct ev_loop* udp_loop();
uint64_t udp_now_ms();

// Where a datagram was received: clients send to a listener, remote peers to
// flow and query sockets.
enum class udp_socket_kind { listener, flow, query };

// One datagram into `buf` (kUdpDatagramMax bytes of room); its length, or -1
// when nothing came or it was longer than that (dropped). Over-long datagrams
// are warned of once per burst on each kind of socket (log_burst.h).
ssize_t udp_receive(int fd, udp_socket_kind kind, uint8_t* buf, udp_peer* from);

// `header` then `data` to the client from the listener's socket; dropped when
// together they exceed kUdpDatagramMax.
void udp_send_to_client(const udp_listener* l, const udp_peer& client, std::span<const uint8_t> header,
                        std::span<const uint8_t> data);

// A sealed reply from the node, opened and passed to the client as 00 00 00,
// ATYP, address, port, data; dropped when it does not open or is not that.
void udp_relay_node_reply(const udp_listener* l, const cipher_suite* crypto, const udp_peer& client,
                          std::span<const uint8_t> sealed);

// Seals what `b` holds in place, within kUdpBufferCapacity; false (with a
// warning when it is too long) when it must be dropped.
bool udp_seal(const cipher_suite* crypto, byte_buffer* b);

// ---- flows (udp_flow.cpp)

int udp_flow_count();
udp_flow* find_udp_flow(const udp_peer& client, const std::string& dest_text, uint16_t port);
// A flow that only drops what its client sends to the destination.
void record_blocked_udp_flow(udp_listener* l, const udp_peer& client, const s5udp_header& h,
                             std::span<const uint8_t> header, const acl_result& route);
// Sends `payload` to `target` from a new socket and keeps the flow; false when
// nothing was kept (limit, socket or send failure).
bool create_udp_flow(udp_listener* l, const udp_peer& client, std::span<const uint8_t> header, const s5udp_header& h,
                     const acl_result& route, std::span<const uint8_t> payload, const sockaddr_storage& target);
// A direct flow whose name is being resolved, `payload` queued.
void create_resolving_udp_flow(udp_listener* l, const udp_peer& client, std::span<const uint8_t> header,
                               const s5udp_header& h, const acl_result& route, std::span<const uint8_t> payload);
// A datagram of the client on an existing flow (`datagram` from RSV on).
void udp_flow_send(udp_flow* f, std::span<const uint8_t> datagram, const s5udp_header& h);
void free_udp_flow(udp_flow* f);
void free_expired_udp_flows(uint64_t now);
void free_every_udp_flow();

// ---- one-shot queries (udp_query.cpp)

int udp_query_count();
// Sends `payload` to `target` from a new socket whose one reply goes to the
// client; false when the query could not be started.
bool start_udp_query(udp_listener* l, const udp_peer& client, std::span<const uint8_t> header, uint16_t port,
                     std::span<const uint8_t> payload, const sockaddr_storage& target, bool proxied, bool check_id,
                     uint16_t id);
void free_udp_query(udp_query* q);
void free_expired_udp_queries(uint64_t now);
void free_every_udp_query();

// Frees every query, then every flow, whose expiry has passed at `now`
// (milliseconds of the monotonic clock); the sweep timer calls it every 0.2 s.
void udp_sweep(uint64_t now);
