// Reading DNS wire format: names (with compression), questions and resource
// records. Every read is bounded by the message; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vqb {

inline constexpr size_t dns_name_size = 256;
inline constexpr size_t dns_header_size = 12;
inline constexpr uint16_t dns_type_a = 1;
inline constexpr uint16_t dns_type_cname = 5;
inline constexpr uint16_t dns_type_aaaa = 28;

struct dns_rr {
    char owner[dns_name_size];
    uint16_t type;
    uint16_t rr_class;
    uint32_t ttl;
    size_t rdata;  // position in the message
    uint16_t rdlength;
};
inline constexpr int dns_max_records = 32;

inline uint16_t read_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t read_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Decodes the name at `offset` into `name` (NUL-terminated, dotted). On
// success advances `offset` past the name as it stands in the message; false
// when the name runs past the message or 255 characters, follows more than 10
// pointers, or holds a label that is neither a length (0-63) nor a pointer.
bool dns_read_name(std::span<const uint8_t> message, size_t& offset, char (&name)[dns_name_size]);

// Reads up to `count` records from `offset` into `records` from `first`; the
// new number of records held, or -1 when one is cut short.
int dns_read_records(std::span<const uint8_t> message, size_t& offset, unsigned count, dns_rr* records, int first);

// The first question of a message: id, name (lower-case) and type.
struct dns_question {
    uint16_t id = 0;
    uint16_t qtype = 0;
    size_t end = 0;           // offset after QTYPE and QCLASS
    bool compressed = false;  // the name follows a compression pointer
    char name[dns_name_size] = {};
};
// false unless the message holds a header with QDCOUNT >= 1 and a question
// whose name decodes and whose QTYPE and QCLASS fit.
bool dns_read_question(std::span<const uint8_t> message, dns_question& question);

void dns_lower(char* name);
bool dns_names_equal(const char* a, const char* b);
// "A", "AAAA", ... or "TYPE%u" written into `buffer`.
const char* dns_type_name(uint16_t type, char (&buffer)[16]);

}  // namespace vqb
