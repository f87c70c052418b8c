#include "engine/blocking.h"
#include "engine/connection_reports.h"
#include "engine/connection_table.h"
#include "engine/flow_decision.h"
#include "engine/packet_filter.h"
#include "engine/transport_paths.h"
#include "engine/verdict_sets.h"
#include "policy/rule_list.h"
#include "runtime/log_message.h"

namespace vqb {

namespace {

constexpr auto udp = transport::udp;
constexpr uint16_t udp_header_length = 8;

ip_address local_address(ip_family family) {
    if (family == ip_family::v4) return {127, 0, 0, 1};
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

// The relay answering a client: the datagram seems to come from the client's
// real peer. Checked before anything else on both families, so a reply is
// never taken for a new flow of the relay's port.
void relay_reply(const engine_context& context, packet_view& p, divert_address& address) {
    const bool v6 = p.family() == ip_family::v6;
    const auto entry = find_connection(udp, p.dst_port(), only_family(v6));
    if (entry) {
        p.set_src_address(entry->real_destination);
        p.set_src_port(entry->real_port);
    }
    if (!v6 || !p.both_loopback()) address.set_outbound(false);
    context.send_rewritten(p.bytes(), address);
}

// A later datagram of a proxied flow: reflected into the relay.
void redirect_known_flow(const engine_context& context, packet_view& p, divert_address& address) {
    p.set_dst_port(udp_relay_port);
    if (p.family() == ip_family::v4 || !p.both_loopback()) {
        p.swap_addresses();
        address.set_outbound(false);
    }
    context.send_rewritten(p.bytes(), address);
}

// A new flow's first datagram goes to the relay on the local address.
void redirect_new_flow(const engine_context& context, packet_view& p, divert_address& address) {
    const ip_family family = p.family();
    const bool keep_outbound = family == ip_family::v4 ? p.bytes()[12] == 127 : p.both_loopback();
    p.set_dst_port(udp_relay_port);
    p.set_dst_address(local_address(family));
    if (!keep_outbound) {
        if (family == ip_family::v6) p.set_src_address(local_address(family));
        address.set_outbound(false);
    }
    context.send_rewritten(p.bytes(), address);
}

void decide_datagram(const engine_context& context, packet_view& p, divert_address& address) {
    const uint16_t s = p.src_port();
    const route_decision d = decide_flow(p, address.process_id);
    report_decision(p, d);
    switch (d.route) {
        case verdict::block:
            set_port(udp, verdict_set::decided, s);
            return;
        case verdict::direct:
            record_direct(udp, s);
            context.pass(p.bytes(), address);
            return;
        case verdict::proxy:
            write_proxy_entry(p, d);
            set_port(udp, verdict_set::decided, s);
            redirect_new_flow(context, p, address);
            return;
    }
    context.send_rewritten(p.bytes(), address);
}

bool is_dns_query(const packet_view& p) { return p.dst_port() == dns_port && p.udp_length() > udp_header_length; }

void outbound(const engine_context& context, packet_view& p, divert_address& address) {
    const uint16_t s = p.src_port();
    if (s == udp_relay_port) {
        relay_reply(context, p, address);
        return;
    }
    if (is_dns_query(p)) {
        handle_dns_query(context, p, address);
        return;
    }
    if (has_connection(udp, s)) {
        redirect_known_flow(context, p, address);
        return;
    }
    if (block_stun_packet(p, address.process_id)) return;
    if ((port_in(udp, verdict_set::decided, s) && port_in(udp, verdict_set::direct, s)) ||
        (p.family() == ip_family::v6 && ipv6_passes_undecided(p.dst_address())) ||
        (!rules_active() && connection_callback() == nullptr)) {
        context.pass(p.bytes(), address);
        return;
    }
    decide_datagram(context, p, address);
}

void inbound(const engine_context& context, packet_view& p, divert_address& address) {
    if (p.dst_port() == udp_relay_port) {
        context.send_rewritten(p.bytes(), address);
        return;
    }
    if (p.udp_length() <= udp_header_length) {
        context.pass(p.bytes(), address);
        return;
    }
    if (p.src_port() == dns_port) {
        dns_answer_seen(p.as_dns_segment());
        context.pass(p.bytes(), address);
        return;
    }
    if (p.dst_port() == dns_port) {
        handle_dns_query(context, p, address);
        return;
    }
    context.pass(p.bytes(), address);
}

}  // namespace

void handle_udp(const engine_context& context, packet_view& p, divert_address& address) {
    if (address.outbound())
        outbound(context, p, address);
    else
        inbound(context, p, address);
}

}  // namespace vqb
