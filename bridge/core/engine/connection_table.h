// The connection table: where each proxied flow really goes. A TCP entry is
// keyed by the client's source port (one per port, across both families). A
// UDP socket may send to many peers, so a UDP entry is keyed by the client port
// and one destination (family, address and port), and a port keeps at most
// `max_udp_destinations` of them, the least recently used going first. TCP and
// UDP never share an entry: the same port number may be a proxied TCP flow and
// a direct UDP one. 4096 buckets (by port) under the connection lock; entries
// age out after 60 s without traffic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/net_types.h"

namespace vqb {

struct connection_info {
    transport proto = transport::tcp;
    uint16_t port = 0;  // client source port, host order
    ip_family family = ip_family::v4;
    ip_address client_address{};
    ip_address real_destination{};
    uint16_t real_port = 0;
    uint32_t config_id = 0;
    // UDP only: a destination the rules send direct, remembered so that the
    // socket's later datagrams to it pass without a new decision while its
    // other destinations go through the proxy. The relays never serve it.
    bool direct = false;
    char process_name[256] = "";
};

inline constexpr size_t max_udp_destinations = 16;

// A flow's packets and relay sockets are of one family; its entry serves them
// only when it is of that family too (an IPv6 entry read as IPv4 would send
// the client to the first four bytes of its destination). Only the user name
// lookup takes either.
enum class family_filter { either, v4_only, v6_only };
inline family_filter only_family(bool ipv6) { return ipv6 ? family_filter::v6_only : family_filter::v4_only; }

inline constexpr uint64_t connection_idle_limit_ms = 60000;

// Where a UDP datagram goes (or, for a reply, where it comes from).
struct udp_peer {
    ip_family family = ip_family::v4;
    ip_address address{};  // IPv4 in the first 4 bytes
    uint16_t port = 0;     // host order
};

// Activity keeps an entry from the sweep and, for UDP, decides which
// destination the limit forgets; only traffic that belongs to the flow may
// count. The packet engine's lookups carry the flow's own packets and count
// in the same step; a relay port may be reached by a stranger, so the relays
// look up quietly, check the sender, then mark_active.
enum class lookup_counts {
    not_at_all,
    as_activity,               // the entry found is marked active
    as_activity_when_proxied,  // only a proxied entry is
};

// A copy of the proxied entry of `port` (for UDP: of any destination of that
// port, the first found).
std::optional<connection_info> find_connection(transport proto, uint16_t port, family_filter filter,
                                               lookup_counts counts = lookup_counts::not_at_all);
// A copy of the UDP entry of `port` and `destination`, proxied or direct.
std::optional<connection_info> find_udp_flow(uint16_t port, const udp_peer& destination,
                                             lookup_counts counts = lookup_counts::not_at_all);
// Among the proxied entries of `proto` that `match` accepts, a copy of the one
// active last; a walk over the whole table.
std::optional<connection_info> find_latest_connection(transport proto,
                                                      const std::function<bool(const connection_info&)>& match);
// Marks the entry `flow` was copied from (the same key) active now; nothing
// when it has gone since.
void mark_active(const connection_info& flow);
// Whether an entry of the port exists.
bool has_connection(transport proto, uint16_t port);
// Removes every entry of the port.
void remove_connection(transport proto, uint16_t port);
// Creates the entry of info's key, or overwrites an existing one's addresses,
// ports, config id and route (and its name when info's is not empty), keeping
// its last activity. A new UDP destination of a port that has
// `max_udp_destinations` already takes the place of the least recently used
// one (logged once per burst of such evictions). Without memory nothing is stored.
void write_connection_entry(const connection_info& info);
// Frees entries idle for more than `max_idle_ms`.
void sweep_connections(uint64_t max_idle_ms);
void clear_connections();

}  // namespace vqb
