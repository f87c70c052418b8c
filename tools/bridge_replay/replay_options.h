// bridge_replay's options, in vq_bridge_cli's form where they overlap.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct replay_options {
    std::string process;                 // --process (required)
    std::string proxy;                   // --proxy socks5://host:port
    std::string hosts = "*";             // --hosts
    std::string ports = "*";             // --ports
    int32_t protocol = 0;                // --protocol TCP|UDP|BOTH
    int32_t action = 0;                  // --action PROXY|DIRECT|BLOCK
    bool block_stun = false;             // --block-stun
    std::string doh_addresses;           // --block-doh ADDRESSES (applies to --process)
    std::string whitelist;               // --whitelist-process
    bool localhost_via_proxy = false;    // --localhost-via-proxy
    bool capture_loopback = true;        // --no-loopback-filter turns it off
    std::map<uint32_t, std::string> owners;  // --pid NAME=PID, repeatable
};

// Fills `out` from the arguments; on a bad argument returns false with `error` set.
bool parse_replay_options(int argc, char** argv, replay_options& out, std::string& error);
extern const char* const replay_usage;
