#include "dns/dns_config.h"

namespace {
dns_config current;
}

void configure_dns(const dns_config& config) { current = config; }
const dns_config& dns_settings() { return current; }
