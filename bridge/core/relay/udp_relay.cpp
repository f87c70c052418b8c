#include "relay/udp_relay.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/socket_headers.h"
#include "dns/dns_hooks.h"
#include "engine/connection_table.h"
#include "engine/packet_filter.h"
#include "engine/udp_peer_trailer.h"
#include "net/socket_ops.h"
#include "policy/proxy_configs.h"
#include "relay/peer_check.h"
#include "relay/socks5_client.h"
#include "runtime/locks.h"
#include "runtime/log_message.h"
#include "runtime/run_state.h"

namespace vqb {

namespace {

constexpr uint8_t atyp_ipv4 = 0x01;
constexpr uint8_t atyp_domain = 0x03;
constexpr uint8_t atyp_ipv6 = 0x04;
constexpr size_t max_header = 262;
constexpr size_t max_datagram = 65535;
constexpr uint32_t cycle_wait_ms = 200;  // a stop is noticed well within its bounded wait
constexpr size_t max_watched = 64;
constexpr uint16_t named_port = 443;
// Names sent are kept for at most this many flows; beyond it, those of flows
// that have left the connection table go.
constexpr size_t max_names_sent = 4096;

#ifdef VQBRIDGE_TEST_SEAMS
std::atomic<uint64_t> g_ready_wakeups{0};
std::atomic<uint64_t> g_idle_wakeups{0};
void count_wakeup(bool ready) { (ready ? g_ready_wakeups : g_idle_wakeups).fetch_add(1); }
#else
void count_wakeup(bool) {}
#endif

// One flow of a socket: its client port and destination.
struct flow_key {
    uint16_t port;
    udp_peer destination;
    bool operator==(const flow_key& o) const {
        return port == o.port && destination.family == o.destination.family &&
               destination.port == o.destination.port && destination.address == o.destination.address;
    }
};

struct flow_key_hash {
    size_t operator()(const flow_key& k) const {
        uint64_t h = 0xcbf29ce484222325ull;
        auto mix = [&](uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
        for (uint8_t b : k.destination.address) mix(b);
        for (uint16_t v : {k.port, k.destination.port}) {
            mix(static_cast<uint8_t>(v >> 8));
            mix(static_cast<uint8_t>(v));
        }
        mix(static_cast<uint8_t>(k.destination.family));
        return static_cast<size_t>(h);
    }
};

flow_key key_of(const connection_info& flow) {
    return {flow.port, {flow.family, flow.real_destination, flow.real_port}};
}

class udp_relay {
public:
    bool open();
    void run_cycle();
    void close_all();

private:
    // Datagram from a program; false ends the cycle.
    bool relay_from_program(bool ipv6);
    void relay_from_proxy(proxy_config& config);
    void watch_control_connections();
    // Whether the last wait found `s` readable.
    bool is_ready(socket_handle s) const;
    void deliver(const connection_info& flow, size_t payload_at, size_t payload_length);
    void tear_down(proxy_config& config);
    size_t build_header(const connection_info& flow, bool ipv6);
    void remember_name(const connection_info& flow, const char* name, size_t length);

    socket_handle v4_ = invalid_socket;
    socket_handle v6_ = invalid_socket;
    // Datagrams are received into the first 65535 bytes; the rest leaves room
    // for the trailer a reply gets in place.
    std::vector<uint8_t> in_ = std::vector<uint8_t>(max_datagram + max_peer_trailer_size);
    std::vector<uint8_t> out_ = std::vector<uint8_t>(max_udp_payload + max_header);
    // The name a flow's datagrams were last sent to: replies that carry that
    // name find their flow by it.
    std::unordered_map<flow_key, std::string, flow_key_hash> names_sent_;
    std::vector<socket_handle> watched_;
    std::array<bool, max_watched> ready_{};
};

socket_handle bound_socket(bool ipv6) {
    const socket_handle s = net::open_socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == invalid_socket) return s;
    if (ipv6) net::set_ipv6_only(s);
    net::set_reuse_address(s);
    net::tune_udp_socket(s);
    const bool bound = net::bind_any(s, ipv6, udp_relay_port);
    if (!bound) {
        close_socket(s);
        return invalid_socket;
    }
    return s;
}

bool udp_relay::open() {
    v4_ = bound_socket(false);
    if (v4_ == invalid_socket) return false;
    v6_ = bound_socket(true);
    {
        std::shared_lock lock(rules_lock());
        for (proxy_config& c : proxy_configs_locked()) socks5_udp_associate(&c, 0);
    }
    log_message("UDP relay listening on port %d", udp_relay_port);
    return true;
}

void udp_relay::close_all() {
    {
        std::shared_lock lock(rules_lock());
        close_associations_locked();
    }
    close_socket(v4_);
    close_socket(v6_);
    v4_ = v6_ = invalid_socket;
}

void udp_relay::tear_down(proxy_config& config) {
    udp_association& a = config.association;
    close_socket(a.control);
    close_socket(a.udp);
    a.control = a.udp = invalid_socket;
    a.established = 0;
}

void udp_relay::remember_name(const connection_info& flow, const char* name, size_t length) {
    if (names_sent_.size() >= max_names_sent)
        std::erase_if(names_sent_, [](const auto& item) {
            return !find_udp_flow(item.first.port, item.first.destination);
        });
    if (names_sent_.size() >= max_names_sent) names_sent_.clear();
    names_sent_[key_of(flow)].assign(name, length);
}

size_t udp_relay::build_header(const connection_info& flow, bool ipv6) {
    uint8_t* h = out_.data();
    h[0] = h[1] = h[2] = 0;
    size_t n = 4;
    char name[256];
    const bool named = flow.real_port == named_port &&
                       (ipv6 ? dns_reverse_lookup_v6(flow.real_destination, name)
                             : dns_reverse_lookup_v4([&] {
                                   uint32_t a;
                                   std::memcpy(&a, flow.real_destination.data(), 4);
                                   return a;
                               }(), name));
    const size_t name_length = named ? std::strlen(name) : 0;
    if (name_length >= 1 && name_length <= 255) {
        h[3] = atyp_domain;
        h[n++] = static_cast<uint8_t>(name_length);
        std::memcpy(h + n, name, name_length);
        n += name_length;
        remember_name(flow, name, name_length);
    } else {
        h[3] = ipv6 ? atyp_ipv6 : atyp_ipv4;
        const size_t length = ipv6 ? 16 : 4;
        std::memcpy(h + n, flow.real_destination.data(), length);
        n += length;
        names_sent_.erase(key_of(flow));
    }
    h[n++] = static_cast<uint8_t>(flow.real_port >> 8);
    h[n++] = static_cast<uint8_t>(flow.real_port);
    return n;
}

// The packet engine hands every datagram over with its destination in a
// trailer; it is relayed only for a destination the engine proxied for the
// datagram's source port, and only from a peer of that flow. Anything else
// leaves the entry as it was: a stranger's datagrams keep no entry alive and
// choose no destination for the limit to forget.
bool udp_relay::relay_from_program(bool ipv6) {
    sockaddr_storage from{};
    size_t from_length = sizeof from;
    const long n = net::receive_datagram(ipv6 ? v6_ : v4_, std::span(in_).first(max_datagram),
                                         reinterpret_cast<sockaddr*>(&from), from_length);
    if (n < 0) return false;
    const ip_family family = ipv6 ? ip_family::v6 : ip_family::v4;
    const auto destination = read_peer_trailer(family, std::span(in_.data(), static_cast<size_t>(n)));
    const size_t payload = destination ? static_cast<size_t>(n) - peer_trailer_size(family) : 0;
    if (payload == 0) return !ipv6;
    if (payload > max_udp_payload) return false;
    const auto [client_port, peer] = peer_port_and_address(from);
    const auto flow = find_udp_flow(client_port, *destination);
    if (!flow || flow->direct || !peer_belongs_to(*flow, peer, ipv6)) return !ipv6;
    mark_active(*flow);
    std::shared_lock lock(rules_lock());
    proxy_config* config = find_proxy_config_locked_mut(flow->config_id);
    if (config == nullptr) {
        if (!ipv6) log_message("[UDP RELAY] No proxy config for port %d", int{client_port});
        return false;
    }
    udp_association& a = config->association;
    if (!a.established && socks5_udp_associate(config, client_port) == 0) {
        if (!ipv6)
            log_message("[UDP RELAY] Cannot send - UDP ASSOCIATE not established for %s:%d", config->host,
                        int{config->port});
        return false;
    }
    const size_t header = build_header(*flow, ipv6);
    std::memcpy(out_.data() + header, in_.data(), payload);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = a.relay_port;
    relay.sin_addr.s_addr = a.relay_address;
    const long sent = net::send_datagram(a.udp, std::span(out_.data(), header + payload),
                                         reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    if (sent < 0 && !ipv6) {
        log_message("[UDP RELAY ERROR] Failed to send to SOCKS5 proxy %s:%d: %d - closing", config->host,
                    int{config->port}, net::last_socket_error());
        tear_down(*config);
    }
    return true;
}

// The payload goes to the flow's program with the peer it comes from in a
// trailer, written in place after it; the packet engine takes it off again.
void udp_relay::deliver(const connection_info& flow, size_t payload_at, size_t payload_length) {
    const udp_peer peer{flow.family, flow.real_destination, flow.real_port};
    const size_t length = payload_length + peer_trailer_size(flow.family);
    write_peer_trailer(peer, std::span(in_).subspan(payload_at + payload_length));
    const std::span datagram(in_.data() + payload_at, length);
    if (flow.family == ip_family::v6) {
        if (v6_ == invalid_socket) return;
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(flow.port);
        std::memcpy(&to.sin6_addr, flow.client_address.data(), 16);
        (void)net::send_datagram(v6_, datagram, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(flow.port);
    std::memcpy(&to.sin_addr, flow.client_address.data(), 4);
    (void)net::send_datagram(v4_, datagram, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void udp_relay::relay_from_proxy(proxy_config& config) {
    udp_association& a = config.association;
    sockaddr_storage from{};
    size_t from_length = sizeof from;
    const long received = net::receive_datagram(a.udp, std::span(in_).first(max_datagram),
                                                reinterpret_cast<sockaddr*>(&from), from_length);
    if (received < 0) {
        log_message("[UDP RELAY ERROR] Failed to receive from proxy %s:%d: %d - closing", config.host,
                    int{config.port}, net::last_socket_error());
        tear_down(config);
        return;
    }
    const size_t n = static_cast<size_t>(received);
    sockaddr_in sender;
    std::memcpy(&sender, &from, sizeof sender);
    if (from.ss_family != AF_INET || sender.sin_addr.s_addr != a.relay_address || sender.sin_port != a.relay_port ||
        n < 10 || in_[2] != 0)
        return;
    const uint8_t* d = in_.data();
    std::optional<connection_info> flow;
    size_t header = 0;
    if (d[3] == atyp_ipv4 || d[3] == atyp_ipv6) {
        const bool v6 = d[3] == atyp_ipv6;
        const size_t length = v6 ? 16 : 4;
        header = 4 + length + 2;
        if (n < header) return;
        udp_peer peer;
        peer.family = v6 ? ip_family::v6 : ip_family::v4;
        std::memcpy(peer.address.data(), d + 4, length);
        peer.port = static_cast<uint16_t>(d[4 + length] << 8 | d[5 + length]);
        flow = find_latest_connection(transport::udp, [&](const connection_info& e) {
            return e.family == peer.family && e.real_port == peer.port &&
                   std::memcmp(e.real_destination.data(), peer.address.data(), length) == 0;
        });
    } else if (d[3] == atyp_domain) {
        const size_t length = d[4];
        header = 5 + length + 2;
        if (length == 0 || n < header) return;
        const std::string name(reinterpret_cast<const char*>(d + 5), length);
        const uint16_t port = static_cast<uint16_t>(d[5 + length] << 8 | d[6 + length]);
        flow = find_latest_connection(transport::udp, [&](const connection_info& e) {
            if (e.real_port != port) return false;
            const auto it = names_sent_.find(key_of(e));
            return it != names_sent_.end() && it->second == name;
        });
    }
    if (flow) deliver(*flow, header, n - header);
}

// Nothing is due on an association's control connection once the proxy has
// answered. Whatever the proxy sends is read and dropped: left unread it
// would keep the connection readable and the relay from ever waiting. End of
// stream or an error ends the association.
void udp_relay::watch_control_connections() {
    std::shared_lock lock(rules_lock());
    for (proxy_config& c : proxy_configs_locked()) {
        udp_association& a = c.association;
        if (!a.established || !is_ready(a.control)) continue;
        uint8_t discarded[512];
        const long n = net::receive_arrived(a.control, discarded, sizeof discarded);
        if (n == 0 || (n < 0 && !net::would_block(net::last_socket_error()))) {
            log_message("[UDP RELAY] TCP control connection closed for proxy %s:%d", c.host, int{c.port});
            tear_down(c);
        }
    }
}

bool udp_relay::is_ready(socket_handle s) const {
    for (size_t i = 0; i < watched_.size(); ++i)
        if (watched_[i] == s) return ready_[i];
    return false;
}

void udp_relay::run_cycle() {
    close_retired_associations();
    watched_.assign({v4_});
    if (v6_ != invalid_socket && v6_ != v4_) watched_.push_back(v6_);
    {
        std::shared_lock lock(rules_lock());
        for (const proxy_config& c : proxy_configs_locked()) {
            if (!c.association.established) continue;
            for (socket_handle s : {c.association.control, c.association.udp})
                if (s != invalid_socket && watched_.size() < max_watched) watched_.push_back(s);
        }
    }
    ready_.fill(false);
    const bool woken = net::wait_readable(watched_, cycle_wait_ms, std::span(ready_.data(), watched_.size()));
    count_wakeup(woken);
    if (!woken) return;
    watch_control_connections();
    if (is_ready(v4_) && !relay_from_program(false)) return;
    {
        std::shared_lock lock(rules_lock());
        for (proxy_config& c : proxy_configs_locked())
            if (c.association.established && is_ready(c.association.udp)) relay_from_proxy(c);
    }
    if (v6_ != invalid_socket && is_ready(v6_)) relay_from_program(true);
}

}  // namespace

#ifdef VQBRIDGE_TEST_SEAMS
udp_relay_wakeups udp_relay_wakeup_counts() { return {g_ready_wakeups.load(), g_idle_wakeups.load()}; }
#endif

void udp_relay_thread() {
    udp_relay relay;
    if (!relay.open()) return;
    while (is_running()) relay.run_cycle();
    relay.close_all();
}

}  // namespace vqb
