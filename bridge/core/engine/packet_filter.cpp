#include "engine/packet_filter.h"

#include <cstdio>

namespace vqb {

std::array<char, 1024> build_packet_filter(bool capture_loopback) {
    const char* s = capture_loopback ? "loopback or " : "";
    const int t = tcp_relay_port, u = udp_relay_port, dns = 53;
    std::array<char, 1024> filter;
    std::snprintf(filter.data(), filter.size(),
                  "(tcp and (outbound or %s(tcp.DstPort == %d or tcp.SrcPort == %d))) or "
                  "(tcp and not outbound and tcp.SrcPort == %d) or "
                  "(udp and (outbound or %s(udp.DstPort == %d or udp.SrcPort == %d))) or "
                  "(udp and (udp.DstPort == %d or udp.SrcPort == %d)) or "
                  "(ipv6 and udp and (udp.DstPort == %d or udp.SrcPort == %d)) or "
                  "(ipv6 and tcp and (outbound or %s(tcp.DstPort == %d or tcp.SrcPort == %d))) or "
                  "(ipv6 and tcp and not outbound and tcp.SrcPort == %d) or "
                  "(ipv6 and udp and (outbound or %s(udp.DstPort == %d or udp.SrcPort == %d)))",
                  s, t, t, dns, s, u, u, dns, dns, dns, dns, s, t, t, dns, s, u, u);
    return filter;
}

}  // namespace vqb
