// What the front end and the relays take from the command line, handed over
// once at start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "obfs/obfs.h"

struct relay_config {
    std::vector<std::string> local_addrs;  // one listener each
    std::optional<std::string> local_port;
    std::optional<std::string> server_host;  // the node
    std::optional<std::string> server_port;
    std::optional<std::string> socks5_user;    // for the server header
    std::optional<std::string> socks5_passwd;
    std::optional<obfs_plugin> obfs;  // none: no obfuscation
    std::optional<std::string> user_stat_file;
    int ip_acl_mode = 0;
    int host_acl_mode = 0;
    bool ipv6_first = false;  // the node's address: IPv6 first
};

// Replaces the configuration (teardown passes an empty one).
void configure_relay(const relay_config& config);
const relay_config& relay_settings();
