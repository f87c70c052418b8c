#include <array>
#include <cstring>

#include "engine/blocking.h"
#include "engine/connection_reports.h"
#include "engine/connection_table.h"
#include "engine/flow_decision.h"
#include "engine/packet_filter.h"
#include "engine/transport_paths.h"
#include "engine/udp_peer_trailer.h"
#include "engine/verdict_sets.h"
#include "policy/rule_list.h"
#include "runtime/log_message.h"  // the connection callback

namespace vqb {

namespace {

constexpr auto udp = transport::udp;
constexpr uint16_t udp_header_length = 8;
constexpr size_t max_packet = 65535;

ip_address local_address(ip_family family) {
    if (family == ip_family::v4) return {127, 0, 0, 1};
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

udp_peer destination_of(const packet_view& p) { return {p.family(), p.dst_address(), p.dst_port()}; }

// The relay answering a client: the trailer names the peer the reply comes
// from. Only a proxied destination of the client's port may answer: the
// trailer comes off and the datagram seems to come from that peer. Any other
// reply (a destination forgotten while its reply was on the way, or none at
// all) is dropped: the program would get the trailer as data from the relay's
// port. Checked before anything else on both families, so a reply is never
// taken for a new flow of the relay's port.
void udp_relay_reply(const engine_context& context, packet_view& p, divert_address& address) {
    const ip_family family = p.family();
    const auto peer = read_peer_trailer(family, p.payload());
    const auto flow = peer ? find_udp_flow(p.dst_port(), *peer, lookup_counts::as_activity_when_proxied) : std::nullopt;
    if (!flow || flow->direct) return;
    p.set_udp_payload_length(p.payload().size() - peer_trailer_size(family));
    p.set_src_address(flow->real_destination);
    p.set_src_port(flow->real_port);
    if (family == ip_family::v4 || !p.both_loopback()) address.set_outbound(false);
    context.send_rewritten(p.bytes(), address);
}

// A proxied datagram goes to the relay with its destination in a trailer. The
// longer datagram is built in the packet thread's own buffer; one that would
// not fit there is dropped (the relay could not take it either). A flow's
// first datagram goes to the relay on the local address; later ones with the
// addresses exchanged. Either way the client's port stays the source port.
void reflect(const engine_context& context, const packet_view& p, divert_address& address, bool first_datagram) {
    thread_local std::array<uint8_t, max_packet> room;  // nothing to free at thread exit
    const ip_family family = p.family();
    const size_t payload = p.payload().size();
    const size_t end = p.headers().payload_offset + payload;
    const size_t trailer = peer_trailer_size(family);
    if (end + trailer > room.size()) return;
    std::memcpy(room.data(), p.bytes().data(), end);
    write_peer_trailer(destination_of(p), std::span(room).subspan(end, trailer));
    packet_view r = p.moved_to(room);
    r.set_udp_payload_length(payload + trailer);
    r.set_dst_port(udp_relay_port);
    if (first_datagram) {
        const bool keep_outbound = family == ip_family::v4 ? r.bytes()[12] == 127 : r.both_loopback();
        r.set_dst_address(local_address(family));
        if (!keep_outbound) {
            if (family == ip_family::v6) r.set_src_address(local_address(family));
            address.set_outbound(false);
        }
    } else if (family == ip_family::v4 || !r.both_loopback()) {
        r.swap_addresses();
        address.set_outbound(false);
    }
    context.send_rewritten(r.bytes(), address);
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
            // Direct for every destination of the socket unless the rules may
            // send another of them elsewhere.
            if (d.destination_matters)
                write_flow_entry(p, d);
            else
                record_direct(udp, s);
            context.pass(p.bytes(), address);
            return;
        case verdict::proxy:
            write_flow_entry(p, d);
            set_port(udp, verdict_set::decided, s);
            reflect(context, p, address, true);
            return;
    }
    context.send_rewritten(p.bytes(), address);
}

bool is_dns_query(const packet_view& p) { return p.dst_port() == dns_port && p.udp_length() > udp_header_length; }

void udp_outbound(const engine_context& context, packet_view& p, divert_address& address) {
    const uint16_t s = p.src_port();
    if (s == udp_relay_port) {
        udp_relay_reply(context, p, address);
        return;
    }
    if (is_dns_query(p)) {
        handle_dns_query(context, p, address);
        return;
    }
    // A destination the socket sent to before keeps its verdict; a new one is
    // decided like a new flow.
    if (const auto flow = find_udp_flow(s, destination_of(p), lookup_counts::as_activity)) {
        if (flow->direct)
            context.pass(p.bytes(), address);
        else
            reflect(context, p, address, false);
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

void udp_inbound(const engine_context& context, packet_view& p, divert_address& address) {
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
        udp_outbound(context, p, address);
    else
        udp_inbound(context, p, address);
}

}  // namespace vqb
