/*
 * Holds the one current configuration, which readers see by reference.
 */
#include "dns/dns_config.h"

namespace {
dns_config current_dns;
}

void configure_dns(const dns_config& config) { current_dns = config; }
const dns_config& dns_settings() { return current_dns; }
