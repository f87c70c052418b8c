// IPv4 network rules: "a.b.c.d/len" [":" action] ["?" group], in a fixed
// table of 8192 entries reached through 65536 hash heads.
#pragma once

#include <cstdint>
#include <string_view>

constexpr uint32_t kIpAclEntries = 8192;
constexpr uint32_t kIpAclHeads = 65536;

struct ip_acl_entry {
    uint32_t network;  // masked address, network byte order
    uint32_t mask;     // network byte order
    uint16_t next;     // next entry of the hash chain, as index + 1; 0 ends the chain
    uint8_t used;
    int8_t action;
    uint32_t group;
};

// Empties the table. The table starts out empty too (heads and links hold
// index + 1, so zero-filled memory is a valid empty table).
void ip_acl_init();

// Parses and stores one IP rule line (starting with a digit); bad lines are
// logged ("buf[...]", "mask[...]") or skipped. Rules beyond the table's 8192
// entries are skipped with one warning per load. Never fails the load.
void parse_ip_acl_line(std::string_view line);

// The action of the longest-prefix rule for an IPv4 address (network byte
// order), trying prefix lengths 32 down to 8; -1 when none matches.
int ip_acl_lookup(uint32_t addr);
