// velbo's DNS cache: names to A/AAAA answers, and addresses back to names.
#pragma once

#include <cstdint>

// Input and output of a reverse lookup.
struct dns_reverse_record {
    int is_ipv6 = 0;       // which of the two addresses is asked for
    uint32_t ipv4 = 0;     // network order
    uint8_t ipv6[16] = {};
    char name[256] = {};   // the name last seen for the address, NUL-terminated
};

// The length of the name stored in rec->name, or 0 when no live entry exists.
int dns_reverse_lookup(dns_reverse_record* rec);
