// The test node's command line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "node_cipher.h"
#include "node_obfs.h"
#include "node_request.h"

struct node_config {
    std::string listen_host;   // IP literal
    uint16_t listen_port = 0;  // 0: any free port (printed at start)
    cipher_kind cipher = cipher_kind::none;
    std::string key;           // the password the cipher key is derived from
    obfs_kind obfs = obfs_kind::http;
    node_credentials credentials;
    std::map<std::string, std::string> names;  // lower-case name -> IP literal
    bool resolve = false;      // look unmapped names up with the system resolver
};

extern const char* const kNodeUsage;

// Reads the arguments after the program name; nullopt with `error` set when
// they are incomplete or wrong.
std::optional<node_config> parse_node_args(std::span<char* const> args, std::string* error);
