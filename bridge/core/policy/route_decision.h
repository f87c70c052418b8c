// For a new flow: proxy, direct or block, and through which proxy config —
// from the flow's owning program, the DNS-over-HTTPS setting and the rules.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/net_types.h"

namespace vqb {

// The rule actions; a rule may carry any other value, which lets the flow pass.
enum class verdict : int32_t { proxy = 0, direct = 1, block = 2 };

enum class owner_source : int32_t { none = 0, packet = 1, table = 2 };
// "unknown", "kernel" or "GetExtendedTcpTable" (for TCP and UDP tables alike).
const char* owner_source_text(owner_source source);

struct route_decision {
    verdict route = verdict::direct;
    uint32_t owner_pid = 0;
    owner_source source = owner_source::none;
    uint32_t config_id = 0;  // of the deciding rule; 0 when no rule decided
    // Whether another destination of the same owner may be decided otherwise:
    // some rule or the DNS-over-HTTPS list names the program. When not, the
    // verdict holds for every destination of the flow's socket.
    bool destination_matters = false;
};

struct flow_v4 {
    uint32_t source = 0;  // network order
    uint16_t source_port = 0;
    uint32_t destination = 0;
    uint16_t destination_port = 0;
    transport protocol = transport::tcp;
    uint32_t packet_pid = 0;  // from the packet's address record, 0 for none
};

struct flow_v6 {
    ip_address source{};
    uint16_t source_port = 0;
    ip_address destination{};
    uint16_t destination_port = 0;
    transport protocol = transport::tcp;
    uint32_t packet_pid = 0;
};

route_decision decide_route_v4(const flow_v4& flow);
route_decision decide_route_v6(const flow_v6& flow);

// The library's own process, or a program on the whitelist.
bool is_exempt_process(uint32_t pid);
// Whether an enabled rule names the program ("*" or an empty pattern names all;
// "ANY" is an ordinary name here): the programs connections are reported for.
bool any_rule_names_process(std::string_view program_path);

// Destinations that never go through a proxy (loopback unless localhost via
// proxy is on, link-local, broadcast, multicast, DHCP): they turn proxy into direct.
verdict apply_always_direct_v4(verdict route, uint32_t destination, uint16_t destination_port, transport protocol);
verdict apply_always_direct_v6(verdict route, const ip_address& destination, uint16_t destination_port,
                               transport protocol);
// IPv6 multicast, link-local, site-local and all-zero (::) destinations pass
// before any decision.
bool ipv6_passes_undecided(const ip_address& destination);

}  // namespace vqb
