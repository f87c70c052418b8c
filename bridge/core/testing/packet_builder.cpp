#include "testing/packet_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/platform.h"
#include "policy/pattern_match.h"

namespace vqb {

namespace {

void put16(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

void put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    put16(p, at, v >> 16);
    put16(p, at + 2, v & 0xffff);
}

}  // namespace

ip_address address_of(ip_family family, const std::string& text) {
    ip_address a{};
    if (family == ip_family::v4) {
        uint32_t v = 0;
        if (!parse_dotted_ipv4(text, v)) throw std::invalid_argument("bad IPv4 address " + text);
        std::memcpy(a.data(), &v, 4);
    } else if (!parse_ipv6_text(text.c_str(), a.data())) {
        throw std::invalid_argument("bad IPv6 address " + text);
    }
    return a;
}

std::string address_text(ip_family family, const ip_address& a) {
    char text[46];
    if (family == ip_family::v4)
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    else
        format_ipv6_text(a.data(), std::span<char, 46>(text, 46));
    return text;
}

std::vector<uint8_t> build_packet(const packet_spec& s) {
    const bool v4 = s.family == ip_family::v4;
    const size_t ip_length = v4 ? 20 + s.ipv4_options.size() : 40 + (s.ipv6_hop_by_hop ? 8 : 0);
    const size_t transport_length = s.proto == transport::tcp ? 20 : 8;
    const size_t total = ip_length + transport_length + s.payload.size();
    std::vector<uint8_t> p(total, 0);
    const uint8_t protocol = s.proto == transport::tcp ? ip_protocol_tcp : ip_protocol_udp;
    const ip_address source = address_of(s.family, s.source);
    const ip_address destination = address_of(s.family, s.destination);
    if (v4) {
        p[0] = static_cast<uint8_t>(0x40 | ip_length / 4);
        put16(p, 2, static_cast<uint32_t>(total));
        put16(p, 4, 0x1234);
        p[6] = 0x40;  // don't fragment
        p[8] = 64;
        p[9] = protocol;
        std::memcpy(&p[12], source.data(), 4);
        std::memcpy(&p[16], destination.data(), 4);
        std::copy(s.ipv4_options.begin(), s.ipv4_options.end(), p.begin() + 20);
    } else {
        p[0] = 0x60;
        put16(p, 4, static_cast<uint32_t>(total - 40));
        p[6] = s.ipv6_hop_by_hop ? 0 : protocol;
        p[7] = 64;
        std::memcpy(&p[8], source.data(), 16);
        std::memcpy(&p[24], destination.data(), 16);
        if (s.ipv6_hop_by_hop) {
            p[40] = protocol;
            p[41] = 0;
            p[42] = 1;  // PadN option filling the header
            p[43] = 4;
        }
    }
    const size_t t = ip_length;
    put16(p, t, s.source_port);
    put16(p, t + 2, s.destination_port);
    if (s.proto == transport::tcp) {
        put32(p, t + 4, s.seq);
        put32(p, t + 8, s.ack);
        p[t + 12] = 5 << 4;
        p[t + 13] = s.flags;
        put16(p, t + 14, 65535);
    } else {
        put16(p, t + 4, static_cast<uint32_t>(8 + s.payload.size()));
    }
    std::copy(s.payload.begin(), s.payload.end(), p.begin() + static_cast<std::ptrdiff_t>(t + transport_length));
    compute_packet_checksums(p);
    return p;
}

packet_spec udp_spec(const std::string& source, uint16_t source_port, const std::string& destination,
                     uint16_t destination_port, std::vector<uint8_t> payload) {
    packet_spec s;
    s.family = source.find(':') == std::string::npos ? ip_family::v4 : ip_family::v6;
    s.proto = transport::udp;
    s.source = source;
    s.source_port = source_port;
    s.destination = destination;
    s.destination_port = destination_port;
    s.payload = std::move(payload);
    return s;
}

packet_view view_of(std::vector<uint8_t>& bytes) {
    packet_headers h;
    if (!parse_packet_headers(bytes, h)) throw std::invalid_argument("not a packet");
    return packet_view(bytes, h);
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<uint8_t> from_hex(const std::string& text) {
    if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        size_t used = 0;
        const unsigned long v = std::stoul(pair, &used, 16);
        if (used != 2) throw std::invalid_argument("bad hex");
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

}  // namespace vqb
