#include "engine/blocking.h"
#include "engine/connection_reports.h"
#include "engine/connection_table.h"
#include "engine/flow_decision.h"
#include "engine/injection_direction.h"
#include "engine/packet_filter.h"
#include "engine/transport_paths.h"
#include "engine/verdict_sets.h"
#include "policy/rule_list.h"
#include "runtime/log_message.h"

namespace vqb {

namespace {

constexpr auto tcp = transport::tcp;

// Rewritten IPv4 TCP sends say when the re-injection failed.
void send_rewritten_logged(const engine_context& context, packet_view& p, divert_address& address) {
    const uint32_t error = context.send_rewritten(p.bytes(), address);
    if (error != 0 && p.family() == ip_family::v4)
        log_message("Failed to send packet (%lu)", static_cast<unsigned long>(error));
}

// Into the local TCP relay: its port as destination and, unless the flow
// travels over loopback, the addresses exchanged and the packet turned inbound.
void redirect(const engine_context& context, packet_view& p, divert_address& address) {
    p.set_dst_port(tcp_relay_port);
    if (!travels_over_loopback(p, address)) {
        p.swap_addresses();
        address.set_outbound(false);
    }
    send_rewritten_logged(context, p, address);
}

// The relay answering a client: the client sees its real peer's port.
void tcp_relay_reply(const engine_context& context, packet_view& p, divert_address& address) {
    const bool v6 = p.family() == ip_family::v6;
    const auto entry = find_connection(tcp, p.dst_port(), only_family(v6), lookup_counts::as_activity);
    if (entry && (!v6 || entry->real_port != 0)) p.set_src_port(entry->real_port);
    if (!travels_over_loopback(p, address)) {
        p.swap_addresses();
        address.set_outbound(false);
    }
    // The entry stays after FIN or RST: the closing segments of both sides
    // still need their rewrite; the sweep frees it.
    send_rewritten_logged(context, p, address);
}

// A connection's first packet (SYN without ACK) is always decided afresh: its
// port may carry the verdict and entry of an earlier flow.
void decide_new_connection(const engine_context& context, packet_view& p, divert_address& address) {
    const uint16_t s = p.src_port();
    forget_port(tcp, s);
    const bool undecided = (!rules_active() && connection_callback() == nullptr) ||
                           (p.family() == ip_family::v6 && ipv6_passes_undecided(p.dst_address()));
    const route_decision d = undecided ? route_decision{} : decide_flow(p, address.process_id);
    if (!undecided) report_decision(p, d);
    if (d.route != verdict::proxy) remove_connection(tcp, s);
    if (undecided) {
        context.pass(p.bytes(), address);
        return;
    }
    switch (d.route) {
        case verdict::direct:
            record_direct(tcp, s);
            context.pass(p.bytes(), address);
            return;
        case verdict::block:
            record_block(tcp, s);
            inject_tcp_reset(context, p, address);
            return;
        case verdict::proxy:
            write_flow_entry(p, d);
            record_proxy(tcp, s);
            redirect(context, p, address);
            return;
    }
    send_rewritten_logged(context, p, address);
}

void tcp_outbound(const engine_context& context, packet_view& p, divert_address& address) {
    const uint16_t s = p.src_port();
    if (p.dst_port() == dns_port) {
        if (p.fin_or_rst()) forget_port(tcp, s);
        handle_dns_query(context, p, address);
        return;
    }
    if (s == tcp_relay_port) {
        tcp_relay_reply(context, p, address);
        return;
    }
    if (p.syn_only()) {
        decide_new_connection(context, p, address);
        return;
    }
    if (p.fin_or_rst() && (port_in(tcp, verdict_set::direct, s) || port_in(tcp, verdict_set::blocked, s)))
        forget_port(tcp, s);
    if (port_in(tcp, verdict_set::direct, s)) {
        context.pass(p.bytes(), address);
        return;
    }
    if (port_in(tcp, verdict_set::blocked, s)) {
        owner_source source;
        const uint32_t owner = find_flow_owner(p, address.process_id, source, false);
        if (owner != 0 && is_exempt_process(owner)) {
            record_direct(tcp, s);
            context.pass(p.bytes(), address);
        }
        return;  // the blocked connection's later packets are dropped silently
    }
    // A proxied flow keeps its verdict and entry through FIN and RST, so that
    // none of its last segments leaves for the real destination unrewritten.
    if (port_in(tcp, verdict_set::proxied, s) || has_connection(tcp, s)) {
        redirect(context, p, address);
        return;
    }
    context.pass(p.bytes(), address);  // only a connection's first packet is decided
}

void tcp_inbound(const engine_context& context, packet_view& p, divert_address& address) {
    if (p.dst_port() == tcp_relay_port) {
        context.send_rewritten(p.bytes(), address);
        return;
    }
    if (p.src_port() == dns_port && (!p.payload().empty() || p.fin_or_rst())) dns_answer_seen(p.as_dns_segment());
    context.pass(p.bytes(), address);
}

}  // namespace

void handle_tcp(const engine_context& context, packet_view& p, divert_address& address) {
    if (address.outbound())
        tcp_outbound(context, p, address);
    else
        tcp_inbound(context, p, address);
}

void handle_dns_query(const engine_context& context, packet_view& p, divert_address& address) {
    const dns_segment query = p.as_dns_segment();
    if (!query.payload.empty()) dns_query_seen(query);
    dns_reply_sink sink(context, answer_address(p, address));
    if (dns_answer_from_cache(query, sink)) return;
    // A query that came in was sent by another host, which asks this machine
    // as its resolver: its source port is that host's, so a verdict for it
    // would send a program here with the same port number past its rules, and
    // it is no connection of a program here.
    if (address.outbound()) {
        report_direct_connection(p, address.process_id);
        record_direct(p.proto(), p.src_port());
    }
    context.pass(p.bytes(), address);
}

}  // namespace vqb
