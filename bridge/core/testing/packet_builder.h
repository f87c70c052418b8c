// Test helper: real IPv4 and IPv6 TCP and UDP packets with valid checksums,
// and a reader for the fields tests look at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/net_types.h"
#include "engine/packet_view.h"

namespace vqb {

struct packet_spec {
    ip_family family = ip_family::v4;
    transport proto = transport::tcp;
    std::string source = "10.0.0.2";
    std::string destination = "93.184.216.34";
    uint16_t source_port = 50000;
    uint16_t destination_port = 443;
    uint8_t flags = tcp_flag::syn;  // TCP only
    uint32_t seq = 1000;
    uint32_t ack = 0;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> ipv4_options;  // a multiple of 4 bytes
    bool ipv6_hop_by_hop = false;       // an 8-byte extension header before the transport
};

std::vector<uint8_t> build_packet(const packet_spec& spec);
// A UDP datagram's spec (the family follows from the addresses).
packet_spec udp_spec(const std::string& source, uint16_t source_port, const std::string& destination,
                     uint16_t destination_port, std::vector<uint8_t> payload);

// The packet parsed, for assertions; the bytes must outlive it.
packet_view view_of(std::vector<uint8_t>& bytes);
ip_address address_of(ip_family family, const std::string& text);
std::string address_text(ip_family family, const ip_address& address);
std::string to_hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> from_hex(const std::string& text);

}  // namespace vqb
