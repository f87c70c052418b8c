#include "policy/route_decision.h"

#include <array>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/text_copy.h"
#include "owner/owner_lookup.h"
#include "policy/pattern_match.h"
#include "policy/proxy_configs.h"
#include "policy/rule_list.h"
#include "runtime/locks.h"
#include "runtime/setting_values.h"

namespace vqb {

namespace {

bool applies_to(const proxy_rule& rule, transport protocol) {
    if (rule.protocol == static_cast<int32_t>(rule_protocol::tcp)) return protocol == transport::tcp;
    if (rule.protocol == static_cast<int32_t>(rule_protocol::udp)) return protocol == transport::udp;
    return true;
}

bool is_every_program(const char* pattern) {
    return std::strcmp(pattern, "*") == 0 || std::strcmp(pattern, "ANY") == 0;
}

bool is_fallback(const proxy_rule& rule) {
    return rule.hosts && rule.ports && std::strcmp(rule.hosts.get(), "*") == 0 &&
           std::strcmp(rule.ports.get(), "*") == 0;
}

// The DNS-over-HTTPS check and the rule walk, for an owner whose path is known.
// `host_matches` tests one address-list item against the destination.
template <typename HostMatch>
void decide_by_rules(route_decision& d, std::string_view path, transport protocol, uint16_t port,
                     HostMatch host_matches) {
    std::shared_lock lock(rules_lock());
    const char* doh_addresses = doh_addresses_locked();
    if (!is_empty_text(doh_processes_locked()) && match_process_list(doh_processes_locked(), path) &&
        !is_empty_text(doh_addresses)) {
        d.destination_matters = true;
        if (port == 443 && for_each_list_item(doh_addresses, ";", host_matches)) {
            d.route = verdict::block;
            return;
        }
    }
    const proxy_rule* fallback = nullptr;
    const proxy_rule* decider = nullptr;
    for (const proxy_rule* rule = first_rule_locked(); rule && !decider; rule = rule->next.get()) {
        if (rule->enabled == 0 || !applies_to(*rule, protocol)) continue;
        if (is_every_program(rule->process)) {
            if (is_fallback(*rule)) {
                if (fallback == nullptr) fallback = rule;
                continue;
            }
        } else if (!match_process_list(rule->process, path)) {
            continue;
        }
        d.destination_matters = true;
        if (for_each_list_item(rule->hosts.get(), ";", host_matches) &&
            for_each_list_item(rule->ports.get(), ",;",
                               [&](std::string_view item) { return match_port_pattern(item, port); }))
            decider = rule;
    }
    if (decider == nullptr) decider = fallback;
    if (decider == nullptr) return;
    d.route = static_cast<verdict>(decider->action);
    d.config_id = decider->proxy_config_id;
    if (d.route == verdict::proxy) {
        const proxy_config* config = find_proxy_config_locked(d.config_id);
        if (config == nullptr || config->host[0] == '\0' || config->port == 0) d.route = verdict::direct;
    }
}

template <typename HostMatch>
route_decision decide(uint32_t owner_pid, owner_source source, transport protocol, uint16_t port,
                      HostMatch host_matches) {
    route_decision d;
    d.owner_pid = owner_pid;
    d.source = owner_pid != 0 ? source : owner_source::none;
    std::array<char, 1024> path;
    if (owner_pid == 0 || is_exempt_process(owner_pid) || !get_process_path(owner_pid, path)) return d;
    decide_by_rules(d, path.data(), protocol, port, host_matches);
    return d;
}

}  // namespace

const char* owner_source_text(owner_source source) {
    switch (source) {
        case owner_source::packet: return "kernel";
        case owner_source::table: return "GetExtendedTcpTable";
        case owner_source::none: break;
    }
    return "unknown";
}

route_decision decide_route_v4(const flow_v4& flow) {
    uint32_t pid = flow.packet_pid;
    owner_source source = owner_source::packet;
    if (pid == 0) {
        source = owner_source::table;
        if (flow.protocol == transport::udp) pid = lookup_pid_udp4(flow.source, flow.source_port);
        if (pid == 0) pid = lookup_pid_tcp4(flow.source, flow.source_port);
    }
    return decide(pid, source, flow.protocol, flow.destination_port,
                  [&](std::string_view item) { return match_ipv4_pattern(item, flow.destination); });
}

route_decision decide_route_v6(const flow_v6& flow) {
    uint32_t pid = flow.packet_pid;
    owner_source source = owner_source::packet;
    if (pid == 0) {
        source = owner_source::table;
        pid = flow.protocol == transport::udp ? lookup_pid_udp6(flow.source.data(), flow.source_port)
                                              : lookup_pid_tcp6(flow.source.data(), flow.source_port);
    }
    return decide(pid, source, flow.protocol, flow.destination_port,
                  [&](std::string_view item) { return match_ipv6_pattern(item, flow.destination.data()); });
}

bool is_exempt_process(uint32_t pid) {
    if (pid == 0) return false;
    if (pid == own_process_id()) return true;
    {
        std::shared_lock lock(rules_lock());
        if (whitelist_locked()[0] == '\0') return false;
    }
    std::array<char, 1024> path;
    if (!get_process_path(pid, path)) return false;
    std::shared_lock lock(rules_lock());
    return whitelist_locked()[0] != '\0' && match_process_list(whitelist_locked(), path.data());
}

bool any_rule_names_process(std::string_view program_path) {
    std::shared_lock lock(rules_lock());
    for (const proxy_rule* rule = first_rule_locked(); rule; rule = rule->next.get())
        if (rule->enabled != 0 && match_process_list(rule->process, program_path)) return true;
    return false;
}

verdict apply_always_direct_v4(verdict route, uint32_t destination, uint16_t destination_port, transport protocol) {
    if (route != verdict::proxy) return route;
    uint8_t o[4];
    std::memcpy(o, &destination, 4);
    const bool local = o[0] == 127 && !localhost_via_proxy();
    const bool link_local = o[0] == 169 && o[1] == 254;
    const bool broadcast = o[3] == 255;  // 255.255.255.255 included
    const bool multicast = o[0] >= 224 && o[0] <= 239;
    const bool dhcp = protocol == transport::udp && (destination_port == 67 || destination_port == 68);
    return (local || link_local || broadcast || multicast || dhcp) ? verdict::direct : route;
}

verdict apply_always_direct_v6(verdict route, const ip_address& d, uint16_t destination_port, transport protocol) {
    if (route != verdict::proxy) return route;
    static constexpr ip_address loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool mapped_local = std::memcmp(d.data(), mapped_prefix, 12) == 0 && d[12] == 127;
    const bool local = (d == loopback || mapped_local) && !localhost_via_proxy();
    const bool dhcp = protocol == transport::udp && (destination_port == 546 || destination_port == 547);
    return (local || dhcp) ? verdict::direct : route;
}

bool ipv6_passes_undecided(const ip_address& d) {
    static constexpr ip_address all_zero{};
    return d[0] == 0xff || (d[0] == 0xfe && (d[1] & 0xc0) == 0x80) || (d[0] == 0xfe && (d[1] & 0xc0) == 0xc0) ||
           d == all_zero;
}

}  // namespace vqb
