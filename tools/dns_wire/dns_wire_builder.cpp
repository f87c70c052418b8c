#include "dns_wire_builder.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

dns_wire_builder& dns_wire_builder::header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns,
                                           uint16_t ar) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
}

dns_wire_builder& dns_wire_builder::labels(std::string_view dotted) {
    while (!dotted.empty()) {
        const size_t dot = dotted.find('.');
        const std::string_view label = dotted.substr(0, dot);
        u8(static_cast<uint8_t>(label.size()));
        bytes_.insert(bytes_.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    return *this;
}

dns_wire_builder& dns_wire_builder::name(std::string_view dotted) { return labels(dotted).u8(0); }

dns_wire_builder& dns_wire_builder::pointer(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }

dns_wire_builder& dns_wire_builder::u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
}

dns_wire_builder& dns_wire_builder::u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }

dns_wire_builder& dns_wire_builder::u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }

dns_wire_builder& dns_wire_builder::raw(std::initializer_list<uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
}

dns_wire_builder& dns_wire_builder::raw(const std::vector<uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

dns_wire_builder& dns_wire_builder::question(std::string_view qname, uint16_t qtype, uint16_t qclass) {
    return name(qname).u16(qtype).u16(qclass);
}

dns_wire_builder& dns_wire_builder::rr_body(uint16_t type, uint32_t ttl, const std::vector<uint8_t>& rdata,
                                            uint16_t rclass) {
    return u16(type).u16(rclass).u32(ttl).u16(static_cast<uint16_t>(rdata.size())).raw(rdata);
}

dns_wire_builder& dns_wire_builder::a(std::string_view owner, uint32_t ttl, std::string_view ipv4_text) {
    return name(owner).rr_body(1, ttl, ipv4_bytes(ipv4_text));
}

dns_wire_builder& dns_wire_builder::aaaa(std::string_view owner, uint32_t ttl, std::string_view ipv6_text) {
    return name(owner).rr_body(28, ttl, ipv6_bytes(ipv6_text));
}

dns_wire_builder& dns_wire_builder::cname(std::string_view owner, uint32_t ttl, std::string_view target) {
    dns_wire_builder rdata;
    rdata.name(target);
    return name(owner).rr_body(5, ttl, rdata.bytes());
}

dns_wire_builder& dns_wire_builder::opt() { return u8(0).u16(41).u16(4096).u32(0).u16(0); }

dns_wire_builder dns_query_message(uint16_t id, std::string_view qname, uint16_t qtype, bool edns) {
    dns_wire_builder b;
    b.header(id, 0x0100, 1, 0, 0, edns ? 1 : 0).question(qname, qtype);
    if (edns) b.opt();
    return b;
}

std::vector<uint8_t> dns_tcp_framed(const std::vector<uint8_t>& message) {
    dns_wire_builder framed;
    framed.u16(static_cast<uint16_t>(message.size())).raw(message);
    return framed.bytes();
}

std::vector<uint8_t> ipv4_bytes(std::string_view text) {
    std::vector<uint8_t> out(4);
    if (inet_pton(AF_INET, std::string(text).c_str(), out.data()) != 1) throw std::invalid_argument("bad IPv4 text");
    return out;
}

std::vector<uint8_t> ipv6_bytes(std::string_view text) {
    std::vector<uint8_t> out(16);
    if (inet_pton(AF_INET6, std::string(text).c_str(), out.data()) != 1) throw std::invalid_argument("bad IPv6 text");
    return out;
}

uint32_t ipv4_net(std::string_view text) {
    uint32_t v;
    memcpy(&v, ipv4_bytes(text).data(), 4);
    return v;
}
