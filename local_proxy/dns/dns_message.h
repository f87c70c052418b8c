// Bounds-checked reading of DNS messages. Every message comes from the network
// or a local client, so every read is checked against the message's end and
// compression pointers are followed a bounded number of times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeCNAME = 5;
constexpr uint16_t kDnsTypeAAAA = 28;
constexpr uint16_t kDnsClassIN = 1;
constexpr size_t kDnsHeaderSize = 12;
constexpr size_t kDnsMaxNameText = 253;  // dotted text, no trailing dot
constexpr int kDnsMaxPointerJumps = 10;

using dns_bytes = std::span<const uint8_t>;

struct dns_header {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t qdcount = 0;
    uint16_t ancount = 0;
    uint16_t nscount = 0;
    uint16_t arcount = 0;

    bool is_response() const { return (flags & 0x8000) != 0; }
    uint8_t opcode() const { return static_cast<uint8_t>((flags >> 11) & 0x0F); }
    uint8_t rcode() const { return static_cast<uint8_t>(flags & 0x0F); }
};

// A name in dotted text form, ASCII letters folded to lower case. Labels are
// kept byte for byte, so the length is authoritative (a label may hold a NUL).
struct dns_name {
    char text[kDnsMaxNameText + 1] = {};
    size_t len = 0;
    std::string_view view() const { return {text, len}; }
};

struct dns_question {
    dns_name name;
    uint16_t qtype = 0;
    uint16_t qclass = 0;
};

struct dns_record {
    dns_name owner;
    uint16_t type = 0;
    uint16_t rclass = 0;
    uint32_t ttl = 0;
    uint16_t rdlength = 0;
    size_t rdata = 0;  // offset of RDATA in the message
};

// Each reader takes the read position in `*pos`, moves it past what it read on
// success and returns false (leaving `*pos` unspecified) when the message ends
// early or is malformed.
bool dns_read_u16(dns_bytes msg, size_t* pos, uint16_t* out);
bool dns_read_u32(dns_bytes msg, size_t* pos, uint32_t* out);
bool dns_read_header(dns_bytes msg, dns_header* out);  // from offset 0
// A possibly compressed name: at most kDnsMaxPointerJumps pointers, at most
// kDnsMaxNameText characters of text.
bool dns_read_name(dns_bytes msg, size_t* pos, dns_name* out);
bool dns_read_question(dns_bytes msg, size_t* pos, dns_question* out);
// The record's fixed fields and owner; RDATA is only bounds-checked and skipped.
bool dns_read_record(dns_bytes msg, size_t* pos, dns_record* out);

void dns_write_u16(uint8_t* p, uint16_t v);
void dns_write_u32(uint8_t* p, uint32_t v);
