// What the command line asks for, as read and before any check.
#pragma once

#include <cstdint>
#include <string>

namespace vqcli {

// Values as the library takes them for a rule.
enum class rule_protocol : int32_t { tcp = 0, udp = 1, both = 2 };
enum class rule_action : int32_t { proxy = 0, direct = 1, block = 2 };

const char* protocol_name(rule_protocol protocol);
const char* action_name(rule_action action);

struct cli_options {
    std::string process;  // program-name list, passed on unchanged
    std::string proxy;
    std::string hosts;  // empty means "*"
    std::string ports;  // empty means "*"
    std::string block_tcp_ports;
    std::string block_udp_ports;
    std::string whitelist;
    rule_protocol protocol = rule_protocol::tcp;
    rule_action action = rule_action::proxy;
    int32_t appinfo = 0;
    int32_t localhost_via_proxy = 0;
    int32_t traffic_log = 0;
    bool no_loopback_filter = false;
    bool block_stun = false;
    bool block_doh = false;
    int verbose = 0;  // 0 nothing, 1 library lines, 2 connection reports, 3 both
};

}  // namespace vqcli
