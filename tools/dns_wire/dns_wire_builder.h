// Builds DNS messages byte by byte for tests and test servers, including
// malformed ones (wrong counts, raw pointers, truncated records).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

class dns_wire_builder {
public:
    dns_wire_builder& header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar);
    dns_wire_builder& name(std::string_view dotted);  // labels and the root label
    dns_wire_builder& labels(std::string_view dotted);  // labels only, for a pointer to follow
    dns_wire_builder& pointer(uint16_t offset);
    dns_wire_builder& u8(uint8_t v);
    dns_wire_builder& u16(uint16_t v);
    dns_wire_builder& u32(uint32_t v);
    dns_wire_builder& raw(std::initializer_list<uint8_t> bytes);
    dns_wire_builder& raw(const std::vector<uint8_t>& bytes);

    dns_wire_builder& question(std::string_view qname, uint16_t qtype, uint16_t qclass = 1);
    // TYPE, CLASS, TTL, RDLENGTH and RDATA after an owner written separately.
    dns_wire_builder& rr_body(uint16_t type, uint32_t ttl, const std::vector<uint8_t>& rdata, uint16_t rclass = 1);
    dns_wire_builder& a(std::string_view owner, uint32_t ttl, std::string_view ipv4_text);
    dns_wire_builder& aaaa(std::string_view owner, uint32_t ttl, std::string_view ipv6_text);
    dns_wire_builder& cname(std::string_view owner, uint32_t ttl, std::string_view target);
    // An EDNS0 OPT record (root owner, UDP size 4096), as resolvers add.
    dns_wire_builder& opt();

    size_t size() const { return bytes_.size(); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::string str() const { return {bytes_.begin(), bytes_.end()}; }

private:
    std::vector<uint8_t> bytes_;
};

// A standard query (RD set) for one name, with an OPT record when `edns`.
dns_wire_builder dns_query_message(uint16_t id, std::string_view qname, uint16_t qtype, bool edns = false);

// A message as it travels over TCP: its length (2 bytes) first.
std::vector<uint8_t> dns_tcp_framed(const std::vector<uint8_t>& message);

std::vector<uint8_t> ipv4_bytes(std::string_view text);
std::vector<uint8_t> ipv6_bytes(std::string_view text);
uint32_t ipv4_net(std::string_view text);  // network order, as in_addr holds it
