// The UDP listeners: their sockets, start-up and teardown, and every datagram
// a client sends (udp_process_client): checked, routed, then handed to a flow,
// a one-shot query or the DNS cache.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/address.h"
#include "common/log.h"
#include "common/log_burst.h"
#include "dns/dns_cache.h"
#include "dns/dns_resolver.h"
#include "relay/relay_config.h"
#include "relay/server_header.h"
#include "relay/udp_relay.h"

namespace {

std::vector<std::unique_ptr<udp_listener>> udp_listeners;
bool udp_listening = false;
// Over-long datagrams, per kind of socket: one warning per burst.
std::array<log_burst, 3> overlong_bursts{};
struct ev_loop* loop_of_udp = nullptr;
ev_timer sweep_timer;

void udp_sweep_cb(struct ev_loop*, ev_timer*, int) {
    if (udp_listening) udp_sweep(udp_now_ms());
}

void udp_loop_start(struct ev_loop* loop) {
    loop_of_udp = loop;
    udp_listening = true;
    ev_timer_init(&sweep_timer, udp_sweep_cb, kUdpSweepSeconds, kUdpSweepSeconds);
    ev_timer_start(loop, &sweep_timer);
}

bool set_nonblocking(int fd) { return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0; }

void tune_server_socket(int fd) {
    const int one = 1;
    const int tos = 46;
    set_nonblocking(fd);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    widen_receive_buffer(fd);
}

// A UDP socket of the family bound to `addr`; -1 (closed) on failure.
int bind_udp(const sockaddr* addr, socklen_t len, bool v6only) {
    const int fd = socket(addr->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    if (addr->sa_family == AF_INET6 && v6only) {
        const int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    tune_server_socket(fd);
    if (bind(fd, addr, len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

const char* or_null(const char* text) { return text ? text : "(null)"; }

const char* socket_kind_text(udp_socket_kind kind) {
    switch (kind) {
        case udp_socket_kind::listener: return "a listener";
        case udp_socket_kind::flow: return "a flow socket";
        case udp_socket_kind::query: return "a query socket";
    }
    return "a socket";
}

// ---- a client's datagram

// Port 53 without a flow: answered from the cache, else asked once.
void direct_dns(udp_listener* l, const udp_peer& client, std::span<const uint8_t> header,
                std::span<const uint8_t> query, const sockaddr_storage& target) {
    if (query.empty() || query.size() > kDnsAnswerCapacity) return;
    char msg[kDnsAnswerCapacity];
    memcpy(msg, query.data(), query.size());
    size_t answer_len = 0;
    const int r = dns_cache_answer_query(msg, query.size(), sizeof msg, &answer_len);
    if ((r == 1 || r == 2) && answer_len > 0) {
        udp_send_to_client(l, client, header, {reinterpret_cast<const uint8_t*>(msg), answer_len});
        return;
    }
    if (r != 0 || target.ss_family == 0) return;
    const uint16_t id = static_cast<uint16_t>(query.size() >= 2 ? query[0] << 8 | query[1] : 0);
    start_udp_query(l, client, header, 53, query, target, false, true, id);
}

// The address of a direct destination: its own, or the cached one of its name.
bool direct_target(const s5udp_header& h, sockaddr_storage* out) {
    if (h.addr.ss_family != 0) {
        *out = h.addr;
        return true;
    }
    return !h.name.empty() && dns_cache_get_sockaddr(h.name.c_str(), h.port, out) == 0;
}

void route_direct(udp_listener* l, const udp_peer& client, std::span<const uint8_t> datagram,
                  const s5udp_header& h, const acl_result& route) {
    const auto header = datagram.first(h.length);
    const auto data = datagram.subspan(h.length);
    sockaddr_storage target{};
    const bool known = direct_target(h, &target);
    if (h.port == 53) {
        direct_dns(l, client, header, data, target);
        return;
    }
    if (data.empty()) return;
    if (known) {
        create_udp_flow(l, client, header, h, route, data, target);
        return;
    }
    if (!h.name.empty() && vq_udns_ready() && udp_flow_count() < kMaxUdpFlows)
        create_resolving_udp_flow(l, client, header, h, route, data);
}

void route_proxied(udp_listener* l, const udp_peer& client, std::span<const uint8_t> datagram,
                   const s5udp_header& h, const acl_result& route) {
    if (!l->crypto) return;
    byte_buffer b{};
    if (buffer_alloc(&b, kUdpBufferCapacity, kUdpHeadroom) < 0) return;
    std::unique_ptr<byte_buffer, void (*)(byte_buffer*)> owned(&b, [](byte_buffer* p) { buffer_free(p); });
    memcpy(b.data + b.idx, datagram.data(), datagram.size());
    b.len = static_cast<int32_t>(datagram.size());
    uint8_t block[kAuthBlockMax + 1];
    const int block_len = build_auth_block(block, sizeof block);
    size_t header_len = h.length;
    if (block_len < 0 ||
        build_proxied_datagram(&b, &header_len, h.atyp, h.port, std::string_view(route.name, route.name_len),
                               {block, static_cast<size_t>(block_len)}) != 0)
        return;
    if (!udp_seal(l->crypto, &b)) return;
    const std::span<const uint8_t> sealed(reinterpret_cast<const uint8_t*>(b.data + b.idx), static_cast<size_t>(b.len));
    if (h.port == 53) {
        start_udp_query(l, client, datagram.first(h.length), 53, sealed, l->node_addr, true, false, 0);
        return;
    }
    create_udp_flow(l, client, datagram.first(h.length), h, route, sealed, l->node_addr);
}

acl_result decide(const udp_listener* l, const s5udp_header& h) {
    acl_query q;
    q.addr_type = h.atyp == 3 ? kAclAddrDomain : h.atyp == 4 ? kAclAddrIpv6 : kAclAddrIpv4;
    q.port = h.port;
    q.is_udp = 1;
    q.ip_mode = l->ip_mode;
    q.host_mode = l->host_mode;
    q.addr = reinterpret_cast<const sockaddr*>(&h.addr);
    if (h.atyp == 3) {
        q.host = h.name.data();
        q.host_len = static_cast<int32_t>(h.name.size());
    } else {
        q.reverse_lookup = h.port == 443 ? 1 : 0;
    }
    acl_result r;
    acl_decide(&q, &r);
    acl_route_flags(&r);
    return r;
}

void udp_process_client(struct ev_loop*, ev_io* w, int revents) {
    if (!udp_listening || !(revents & EV_READ)) return;
    auto* l = static_cast<udp_listener*>(w->data);
    uint8_t buf[kUdpDatagramMax + 1];
    udp_peer client;
    const ssize_t n = udp_receive(l->fd, udp_socket_kind::listener, buf, &client);
    if (n <= 0) return;
    const std::span<const uint8_t> datagram(buf, static_cast<size_t>(n));
    s5udp_header h;
    switch (parse_s5udp_header(datagram, &h)) {
        case s5udp_status::ok: break;
        case s5udp_status::fragmented: LOGW("[udp] drop: frag=%u", static_cast<unsigned>(h.frag)); return;
        case s5udp_status::bad_header:
            LOGW_AS("parse_s5udp_header", "[udp] invalid header with addr type %d", n >= 4 ? buf[3] : -1);
            return;
    }
    if (is_link_local_ipv6(h.addr)) return;
    if (h.port != 53) {
        if (udp_flow* f = find_udp_flow(client, h.text, h.port)) {
            udp_flow_send(f, datagram, h);
            return;
        }
    }
    const acl_result route = decide(l, h);
    if (route.block) {
        if (h.port != 53) record_blocked_udp_flow(l, client, h, datagram.first(h.length), route);
        return;
    }
    if (route.proxy) route_proxied(l, client, datagram, h, route);
    else if (route.direct) route_direct(l, client, datagram, h, route);
}

}  // namespace

void udp_client_header::assign(std::span<const uint8_t> header) {
    len = std::min(header.size(), bytes.size());
    memcpy(bytes.data(), header.data(), len);
    if (len > 2) bytes[2] = 0;  // FRAG
}

bool udp_running() { return udp_listening; }
struct ev_loop* udp_loop() { return loop_of_udp; }

uint64_t udp_now_ms() { return monotonic_ms(); }

ssize_t udp_receive(int fd, udp_socket_kind kind, uint8_t* buf, udp_peer* from) {
    // One byte of room to spare tells an over-long datagram from one that fits.
    uint8_t over[kUdpDatagramMax + 1];
    from->len = sizeof from->addr;
    const ssize_t n = recvfrom(fd, over, sizeof over, 0, reinterpret_cast<sockaddr*>(&from->addr), &from->len);
    if (n <= 0) return -1;
    if (static_cast<size_t>(n) > kUdpDatagramMax) {
        if (overlong_bursts[static_cast<size_t>(kind)].occurs(monotonic_ms()))
            LOGW("[udp] drop: datagram longer than %zu bytes on %s (not logged again until none has come for %d s)",
                 kUdpDatagramMax, socket_kind_text(kind), static_cast<int>(kLogBurstQuietMs / 1000));
        return -1;
    }
    memcpy(buf, over, static_cast<size_t>(n));
    return n;
}

void udp_send_to_client(const udp_listener* l, const udp_peer& client, std::span<const uint8_t> header,
                        std::span<const uint8_t> data) {
    if (header.size() + data.size() > kUdpDatagramMax) return;
    uint8_t out[kUdpDatagramMax];
    memcpy(out, header.data(), header.size());
    if (!data.empty()) memcpy(out + header.size(), data.data(), data.size());
    sendto(l->fd, out, header.size() + data.size(), 0, reinterpret_cast<const sockaddr*>(&client.addr), client.len);
}

void udp_relay_node_reply(const udp_listener* l, const cipher_suite* crypto, const udp_peer& client,
                          std::span<const uint8_t> sealed) {
    if (!crypto || sealed.empty()) return;
    byte_buffer b{};
    if (buffer_alloc(&b, kUdpDatagramMax, 0) < 0) return;
    memcpy(b.data, sealed.data(), sealed.size());
    b.len = static_cast<int32_t>(sealed.size());
    if (crypto->decrypt_all(&b, crypto->params, kUdpDatagramMax) == kCipherOk && b.len > 0) {
        const auto* p = reinterpret_cast<const uint8_t*>(b.data + b.idx);
        const size_t n = static_cast<size_t>(b.len);
        const bool ok = (p[0] == 1 && n > 7) || (p[0] == 4 && n > 19);
        static constexpr uint8_t kReplyHeader[3] = {0, 0, 0};
        if (ok && n <= kUdpDatagramMax - 3) udp_send_to_client(l, client, kReplyHeader, {p, n});
    }
    buffer_free(&b);
}

bool udp_seal(const cipher_suite* crypto, byte_buffer* b) {
    if (!crypto) return false;
    const cipher_params* p = crypto->params;
    const size_t overhead = p->tag_len > 0 ? p->key_len + p->tag_len : p->nonce_len;
    if (static_cast<size_t>(b->len) + overhead > kUdpDatagramMax) {
        LOGW("[udp] drop: %d bytes do not fit one datagram to the node", b->len);
        return false;
    }
    buffer_compact(b);
    return crypto->encrypt_all(b, crypto->params, kUdpDatagramMax) == kCipherOk;
}

int create_udp_server_socket(const char* host, const char* port) {
    const int port_number = atoi(port ? port : "0");
    ip_bytes ip;
    const std::string_view host_text = host ? host : "";
    switch (host ? classify_ip_text(host_text, &ip) : -1) {
        case 4: {
            sockaddr_storage ss{};
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            memcpy(&in->sin_addr, ip.b.data(), 4);
            in->sin_port = htons(static_cast<uint16_t>(port_number));
            return bind_udp(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in), false);
        }
        case 6: {
            sockaddr_storage ss{};
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            memcpy(&in6->sin6_addr, ip.b.data(), 16);
            in6->sin6_port = htons(static_cast<uint16_t>(port_number));
            return bind_udp(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6), true);
        }
        default: break;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const std::string port_text = std::to_string(port_number);
    if (const int err = getaddrinfo(host, port_text.c_str(), &hints, &list); err != 0) {
        LOGE("[udp] getaddrinfo: %s", gai_strerror(err));
        return -1;
    }
    std::vector<const addrinfo*> order;
    for (const addrinfo* a = list; a; a = a->ai_next) order.push_back(a);
    if (!host) {
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i]->ai_family == AF_INET6) {
                std::swap(order[0], order[i]);
                break;
            }
    }
    int fd = -1;
    for (const addrinfo* a : order) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        fd = bind_udp(a->ai_addr, a->ai_addrlen, a->ai_family == AF_INET6 && host != nullptr);
        if (fd >= 0) break;
    }
    freeaddrinfo(list);
    if (fd < 0) LOGE("[udp] cannot bind");
    return fd;
}

void widen_receive_buffer(int fd) {
    int had = 0;
    socklen_t len = sizeof had;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &had, &len) != 0) had = 0;
    // Linux grants at most its limit; a system that refuses a size over its
    // limit instead is asked for half as much until it takes one.
    for (int ask = kUdpBurstReceiveBuffer; ask > had; ask /= 2)
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask) == 0) return;
}

int create_udp_client_socket(bool ipv6) {
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        LOGE("[udp] cannot create socket");
        return ipv6 ? -1 : -3;
    }
    sockaddr_storage any{};
    socklen_t len = sizeof(sockaddr_in);
    any.ss_family = ipv6 ? AF_INET6 : AF_INET;
    if (ipv6) len = sizeof(sockaddr_in6);
    set_nonblocking(fd);
    const timeval second{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), len) != 0) {
        LOGE("[udp] cannot bind remote");
        close(fd);
        return ipv6 ? -2 : -4;
    }
    return fd;
}

int init_udp_proxy(const char* local_host, const char* local_port, const char* node_host, const char* node_port,
                   const cipher_suite* crypto, int ip_mode, int host_mode, bool ipv6_first) {
    if (udp_listeners.size() >= kMaxUdpListeners) return -1;
    if (!loop_of_udp) {
        struct ev_loop* loop = ev_default_loop(0);
        if (!loop) {
            LOGE("ev_default_loop(udp) failed");
            return -1;
        }
        udp_loop_start(loop);
    }
    std::unique_ptr<udp_listener> l(new (std::nothrow) udp_listener);
    if (!l) return -1;
    l->fd = create_udp_server_socket(local_host, local_port);
    if (l->fd < 0) {
        LOGE("create_udp_server_socket failed host=%s port=%s", or_null(local_host), or_null(local_port));
        return -1;
    }
    if (!node_host || get_sockaddr(node_host, node_port, &l->node_addr, ipv6_first ? 1 : 0, 1) != 0) {
        LOGE("udp get_sockaddr failed host=%s port=%s", or_null(node_host), or_null(node_port));
        close(l->fd);
        return -1;
    }
    l->crypto = crypto;
    l->ip_mode = ip_mode;
    l->host_mode = host_mode;
    l->loop = loop_of_udp;
    ev_io_init(&l->watcher, udp_process_client, l->fd, EV_READ);
    l->watcher.data = l.get();
    ev_io_start(loop_of_udp, &l->watcher);
    udp_listeners.push_back(std::move(l));
    return 0;
}

int init_udp_runtime(const cipher_suite* crypto) {
    const relay_config& c = relay_settings();
    int up = 0;
    for (const std::string& local : c.local_addrs) {
        if (init_udp_proxy(local.c_str(), c.local_port ? c.local_port->c_str() : nullptr,
                           c.server_host ? c.server_host->c_str() : nullptr,
                           c.server_port ? c.server_port->c_str() : nullptr, crypto, c.ip_acl_mode, c.host_acl_mode,
                           c.ipv6_first) == 0)
            ++up;
    }
    if (!c.local_addrs.empty() && up == 0) {
        LOGE("init_udp_runtime: no UDP listener");
        return -11;
    }
    return 0;
}

void free_all_udp_flows() {
    if (udp_listeners.empty() && !loop_of_udp) return;
    udp_listening = false;
    if (loop_of_udp) {
        ev_timer_stop(loop_of_udp, &sweep_timer);
        for (auto& l : udp_listeners) ev_io_stop(loop_of_udp, &l->watcher);
    }
    free_every_udp_query();
    free_every_udp_flow();
    for (auto& l : udp_listeners) close(l->fd);
    udp_listeners.clear();
    loop_of_udp = nullptr;
    for (log_burst& b : overlong_bursts) b.reset();
}

void udp_sweep(uint64_t now) {
    free_expired_udp_queries(now);
    free_expired_udp_flows(now);
}
