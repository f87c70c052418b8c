// The connection table: for every proxied flow, keyed by its transport and the
// client's source port (one entry per TCP port and one per UDP port, across
// both families), where the flow really goes. TCP and UDP never share an entry:
// the same port number may be a proxied TCP flow and a direct UDP one.
// 4096 buckets under the connection lock; entries age out after 60 s without
// traffic from the relays.
#pragma once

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
    char process_name[256] = "";
};

// A flow's packets and relay sockets are of one family; its entry serves them
// only when it is of that family too (an IPv6 entry read as IPv4 would send
// the client to the first four bytes of its destination). Only the user name
// lookup takes either.
enum class family_filter { either, v4_only, v6_only };
inline family_filter only_family(bool ipv6) { return ipv6 ? family_filter::v6_only : family_filter::v4_only; }

inline constexpr uint64_t connection_idle_limit_ms = 60000;

// A copy of the entry of `port`; refreshes its last activity.
std::optional<connection_info> find_connection(transport proto, uint16_t port, family_filter filter);
// Whether an entry exists, without counting as activity: traffic from the
// client does not keep an entry alive, only the relay's does.
// Among the entries of `proto` that `match` accepts, a copy of the one with the
// latest activity (on equal times the first found); a walk over the whole table.
std::optional<connection_info> find_latest_connection(transport proto,
                                                      const std::function<bool(const connection_info&)>& match);
bool has_connection(transport proto, uint16_t port);
void remove_connection(transport proto, uint16_t port);
// Creates the entry of (info.proto, info.port), or overwrites an existing one's addresses,
// ports and config id (and its name when info's is not empty), keeping its
// last activity. Without memory nothing is stored.
void write_connection_entry(const connection_info& info);
// Frees entries idle for more than `max_idle_ms`.
void sweep_connections(uint64_t max_idle_ms);
void clear_connections();

}  // namespace vqb
