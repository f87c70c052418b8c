// What the DNS cache and the resolver take from the command line, handed over
// once at start-up.
#pragma once

struct dns_config {
    bool ipv6_enable = false;  // AAAA answers are asked for, stored and served
    bool ipv6_first = false;   // an IPv6 answer is preferred over an IPv4 one
};

// Replaces the configuration (teardown passes an empty one).
void configure_dns(const dns_config& config);
const dns_config& dns_settings();
