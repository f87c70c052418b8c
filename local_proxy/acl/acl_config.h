// What the rule lists and the routing decision take from the command line,
// handed over once at start-up.
#pragma once

#include <optional>
#include <string>

struct acl_config {
    int ip_mode = 0;    // --ip-acl-mode
    int host_mode = 0;  // --host-acl-mode
    bool ipv6_enable = false;
    std::optional<std::string> geoip_path;
    std::optional<std::string> list_path;
    std::optional<std::string> list_password;
};

// Replaces the configuration (teardown passes an empty one).
void configure_acl(const acl_config& config);
const acl_config& acl_settings();
