// The host cache (name -> A/AAAA records, including "no records of this
// type") and the two reverse tables (address -> the name a program asked
// for). Fixed bucket arrays and capped entry counts; expired entries are
// purged lazily, one bucket per access.
#pragma once

#include <cstdint>
#include <span>

#include "base/net_types.h"
#include "dns/dns_message.h"

namespace vqb {

struct dns_record {
    uint16_t type;
    uint32_t ttl;
    uint32_t ipv6;
    uint32_t empty;
    uint8_t v4[4];
    uint8_t v6[16];
    uint64_t expiry;
};

inline constexpr int dns_records_per_host = 16;

struct dns_host_entry {
    char name[dns_name_size];
    uint32_t record_count;
    uint64_t use_stamp;
    dns_record records[dns_records_per_host];
    dns_host_entry* next;
};

inline constexpr uint32_t dns_table_limit = 8192;

// Stores an address for `name` (lower-cased here); a record of the same
// address only has its TTL renewed; a 17th address is dropped. The reverse
// table of its family is not touched.
void dns_host_put_address(const char* name, uint16_t type, uint32_t ttl, bool ipv6, const uint8_t* v4,
                          const uint8_t* v6);
// Records that `name` has no records of `type`.
void dns_host_put_empty(const char* name, uint16_t type, uint32_t ttl);
// Copies the live records of `qtype` (addresses and empty) into `out`; true
// when at least one was copied.
bool dns_host_get(const char* name, uint16_t qtype, dns_host_entry& out);

void dns_reverse_put_v4(const uint8_t* address, const char* name, uint32_t ttl);
void dns_reverse_put_v6(const uint8_t* address, const char* name, uint32_t ttl);
bool dns_reverse_get_v4(uint32_t address, std::span<char, 256> name);
bool dns_reverse_get_v6(const ip_address& address, std::span<char, 256> name);

// Empties the three tables and resets the counters and the use counter.
void dns_cache_clear();
// Entries held, for tests.
uint32_t dns_host_count();

}  // namespace vqb
