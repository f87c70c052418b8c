#include "engine/engine_context.h"
#include "engine/packet_view.h"
#include "engine/transport_paths.h"

namespace vqb {

void handle_packet(const engine_context& context, std::span<uint8_t> packet, divert_address& address) {
    packet_headers headers;
    if (!context.driver.parse(packet, headers)) return;  // no IP header: dropped
    if (!headers.tcp && !headers.udp) {
        // Other IPv6 traffic (ICMPv6 and the like) goes on; other IPv4 is dropped.
        if (headers.ipv6) context.pass(packet, address);
        return;
    }
    packet_view view(packet, headers);
    if (headers.tcp)
        handle_tcp(context, view, address);
    else
        handle_udp(context, view, address);
}

}  // namespace vqb
