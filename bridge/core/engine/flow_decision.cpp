#include "engine/flow_decision.h"

#include <array>
#include <cstring>
#include <string_view>

#include "engine/connection_table.h"
#include "owner/owner_lookup.h"

namespace vqb {

route_decision decide_flow(const packet_view& p, uint32_t packet_pid) {
    route_decision d;
    if (p.family() == ip_family::v4) {
        flow_v4 flow{p.src_v4(), p.src_port(), p.dst_v4(), p.dst_port(), p.proto(), packet_pid};
        d = decide_route_v4(flow);
        // Some destinations never go through a proxy: a proxied program's
        // other destinations may be decided otherwise.
        if (d.route == verdict::proxy) d.destination_matters = true;
        d.route = apply_always_direct_v4(d.route, flow.destination, flow.destination_port, flow.protocol);
    } else {
        flow_v6 flow{p.src_address(), p.src_port(), p.dst_address(), p.dst_port(), p.proto(), packet_pid};
        d = decide_route_v6(flow);
        if (d.route == verdict::proxy) d.destination_matters = true;
        d.route = apply_always_direct_v6(d.route, flow.destination, flow.destination_port, flow.protocol);
    }
    return d;
}

uint32_t find_flow_owner(const packet_view& p, uint32_t packet_pid, owner_source& source, bool tcp_fallback) {
    if (packet_pid != 0) {
        source = owner_source::packet;
        return packet_pid;
    }
    source = owner_source::table;
    uint32_t pid = 0;
    if (p.family() == ip_family::v4) {
        if (p.proto() == transport::udp) pid = lookup_pid_udp4(p.src_v4(), p.src_port());
        if (pid == 0 && (p.proto() == transport::tcp || tcp_fallback)) pid = lookup_pid_tcp4(p.src_v4(), p.src_port());
    } else {
        const ip_address source_address = p.src_address();
        pid = p.proto() == transport::udp ? lookup_pid_udp6(source_address.data(), p.src_port())
                                          : lookup_pid_tcp6(source_address.data(), p.src_port());
    }
    if (pid == 0) source = owner_source::none;
    return pid;
}

void program_file_name(uint32_t pid, std::span<char, 256> out) {
    std::array<char, 1024> path;
    std::string_view name = "unknown";
    if (pid != 0 && get_process_path(pid, path)) {
        const std::string_view full(path.data());
        const size_t cut = full.find_last_of("\\/");
        name = cut == std::string_view::npos ? full : full.substr(cut + 1);
    }
    const size_t n = std::min(name.size(), out.size() - 1);
    std::memcpy(out.data(), name.data(), n);
    out[n] = '\0';
}

void write_flow_entry(const packet_view& p, const route_decision& d) {
    connection_info info;
    info.proto = p.proto();
    info.port = p.src_port();
    info.family = p.family();
    info.client_address = p.src_address();
    info.real_destination = p.dst_address();
    info.real_port = p.dst_port();
    info.config_id = d.config_id;
    info.direct = d.route != verdict::proxy;
    if (!info.direct) program_file_name(d.owner_pid, info.process_name);
    write_connection_entry(info);
}

}  // namespace vqb
