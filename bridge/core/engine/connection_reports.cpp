#include "engine/connection_reports.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/platform.h"
#include "engine/flow_decision.h"
#include "engine/report_list.h"
#include "owner/owner_lookup.h"
#include "policy/proxy_configs.h"
#include "runtime/locks.h"
#include "runtime/log_message.h"
#include "runtime/setting_values.h"

namespace vqb {

namespace {

constexpr size_t max_route_text = 127;

report_key key_of(const packet_view& p, uint32_t pid, verdict route) {
    return {.process_id = pid,
            .family = p.family(),
            .destination = p.dst_address(),
            .port = p.dst_port(),
            .verdict = static_cast<int32_t>(route)};
}

// The route as reports show it, cut to 127 characters.
std::string route_text(transport proto, verdict route, uint32_t config_id) {
    const std::string udp = proto == transport::udp ? " (UDP)" : "";
    std::string text;
    switch (route) {
        case verdict::proxy: {
            std::shared_lock lock(rules_lock());
            const proxy_config* c = find_proxy_config_locked(config_id);
            text = c == nullptr ? "Proxy" + udp
                                : "Proxy socks5://" + std::string(c->host) + ":" + std::to_string(c->port) + udp;
            break;
        }
        case verdict::direct: text = "Direct" + udp; break;
        case verdict::block: text = "Blocked" + udp; break;
    }
    if (text.size() > max_route_text) text.resize(max_route_text);
    return text;
}

std::string_view file_name_of(const char* path) {
    const std::string_view full(path);
    const size_t cut = full.find_last_of("\\/");
    return cut == std::string_view::npos ? full : full.substr(cut + 1);
}

// Steps common to every report once it is due: the callback, then the list.
void emit(const packet_view& p, uint32_t pid, owner_source source, const char* path, verdict route,
          const char* route_text) {
    const VQBridgeConnectionCallback callback = connection_callback();
    if (callback == nullptr) return;
    std::array<char, 320> destination;
    format_destination(p, destination);
    const std::string name(file_name_of(path));
    callback(name.c_str(), pid, owner_source_text(source), destination.data(), p.dst_port(), route_text);
    if (traffic_logging()) report_remember(key_of(p, pid, route));
}

bool is_reportable(verdict route) {
    return route == verdict::proxy || route == verdict::direct || route == verdict::block;
}

}  // namespace

void format_destination(const packet_view& p, std::span<char, 320> out) {
    char address[46];
    std::array<char, 256> name{};
    bool named = false;
    if (p.family() == ip_family::v4) {
        const ip_address a = p.dst_address();
        std::snprintf(address, sizeof address, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        named = dns_reverse_lookup_v4(p.dst_v4(), name);
    } else {
        const ip_address a = p.dst_address();
        format_ipv6_text(a.data(), std::span<char, 46>(address, 46));
        named = dns_reverse_lookup_v6(a, name);
    }
    if (named && name[0] != '\0')
        std::snprintf(out.data(), out.size(), "%s (%s)", name.data(), address);
    else
        std::snprintf(out.data(), out.size(), "%s", address);
}

void report_decision(const packet_view& p, const route_decision& d) {
    if (connection_callback() == nullptr || d.owner_pid == 0 || !is_reportable(d.route)) return;
    std::array<char, 1024> path;
    if (!get_process_path(d.owner_pid, path) || !any_rule_names_process(path.data())) return;
    if (report_seen(key_of(p, d.owner_pid, d.route))) return;
    emit(p, d.owner_pid, d.source, path.data(), d.route, route_text(p.proto(), d.route, d.config_id).c_str());
}

void report_direct_connection(const packet_view& p, uint32_t packet_pid) {
    if (connection_callback() == nullptr) return;
    if (p.proto() == transport::tcp && !p.syn_only()) return;
    owner_source source = owner_source::none;
    const uint32_t pid = find_flow_owner(p, packet_pid, source, true);
    if (pid == 0) return;
    if (report_seen(key_of(p, pid, verdict::direct))) return;
    std::array<char, 1024> path;
    if (!get_process_path(pid, path) || !any_rule_names_process(path.data())) return;
    emit(p, pid, source, path.data(), verdict::direct, route_text(p.proto(), verdict::direct, 0).c_str());
}

void report_blocked_stun(const packet_view& p, uint32_t pid, owner_source source, const char* program_path) {
    if (connection_callback() == nullptr) return;
    if (report_seen(key_of(p, pid, verdict::block))) return;
    emit(p, pid, source, program_path, verdict::block, "Blocked (STUN/UDP)");
}

}  // namespace vqb
