#include "dns/dns_hooks.h"

namespace vqb {

// DNS observation is not built yet: queries leave and answers pass unlearned.
void dns_query_seen(const dns_segment&) {}

void dns_answer_seen(const dns_segment&) {}

bool dns_answer_from_cache(const dns_segment&, dns_answer_sink&) { return false; }

bool dns_reverse_lookup_v4(uint32_t, std::span<char, 256>) { return false; }

bool dns_reverse_lookup_v6(const ip_address&, std::span<char, 256>) { return false; }

void dns_clear_tables() {}

}  // namespace vqb
