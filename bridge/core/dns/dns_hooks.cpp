#include "dns/dns_hooks.h"

#include <cstring>

#include "dns/dns_answer.h"
#include "dns/dns_cache.h"
#include "dns/dns_observe.h"

namespace vqb {
namespace {

ip_address address_at(const dns_segment& s, size_t v4_offset, size_t v6_offset) {
    ip_address a{};
    if (s.family == ip_family::v4)
        std::memcpy(a.data(), s.packet.data() + v4_offset, 4);
    else
        std::memcpy(a.data(), s.packet.data() + v6_offset, 16);
    return a;
}

uint16_t port_at(const dns_segment& s, size_t offset) {
    const uint8_t* t = s.packet.data() + s.ip_header_length + offset;
    return static_cast<uint16_t>(t[0] << 8 | t[1]);
}

// The flow seen from the client: the source of a query, the destination of
// an answer.
dns_flow flow_of(const dns_segment& s, bool from_client) {
    dns_flow f;
    f.family = s.family;
    f.proto = s.proto;
    const ip_address source = address_at(s, 12, 8), destination = address_at(s, 16, 24);
    f.client = from_client ? source : destination;
    f.server = from_client ? destination : source;
    f.client_port = port_at(s, from_client ? 0 : 2);
    f.server_port = port_at(s, from_client ? 2 : 0);
    return f;
}

}  // namespace

void dns_query_seen(const dns_segment& query) {
    if (query.proto == transport::udp) dns_log_query(query.payload);
    dns_remember_query(flow_of(query, true), query.payload);
}

void dns_answer_seen(const dns_segment& answer) {
    if (answer.proto == transport::udp)
        dns_udp_answer(flow_of(answer, false), answer.payload);
    else
        dns_tcp_stream_feed(flow_of(answer, false), answer.payload, answer.fin_or_rst);
}

bool dns_answer_from_cache(const dns_segment& query, dns_answer_sink& sink) { return dns_answer_query(query, sink); }

bool dns_reverse_lookup_v4(uint32_t address, std::span<char, 256> name) { return dns_reverse_get_v4(address, name); }

bool dns_reverse_lookup_v6(const ip_address& address, std::span<char, 256> name) {
    return dns_reverse_get_v6(address, name);
}

void dns_clear_tables() {
    dns_observe_clear();
    dns_cache_clear();
}

}  // namespace vqb
