// A stand-in for the DNS cache's reverse lookup, linked only into the
// decision test: addresses map to the names a test sets.
#pragma once

#include <string>

// Makes dns_reverse_lookup answer `name` for the IPv4 or IPv6 address text.
void fake_dns_reverse_set(const std::string& address, const std::string& name);
void fake_dns_reverse_clear();
