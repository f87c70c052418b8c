// The ordered rule list and the rules-active flag. Rules are read under the
// rules lock held shared (walk from first_rule_locked()); the exported
// functions change them holding it exclusively.
#pragma once

#include <cstdint>
#include <memory>

namespace vqb {

enum class rule_protocol : int32_t { tcp = 0, udp = 1, both = 2 };
enum class rule_action : int32_t { proxy = 0, direct = 1, block = 2 };

struct proxy_rule {
    uint32_t id = 0;
    char process[1024] = "";
    std::unique_ptr<char[]> hosts;
    std::unique_ptr<char[]> ports;
    int32_t protocol = 0;  // any value but 0 and 1 applies to both
    int32_t action = 0;    // not checked: other values let the flow pass
    uint32_t proxy_config_id = 0;
    int32_t enabled = 1;
    std::unique_ptr<proxy_rule> next;
};

const proxy_rule* first_rule_locked();

// 1 when a DNS-over-HTTPS address list is set or any rule is enabled: with it
// 0 (and no connection callback) the packet engine lets traffic pass undecided.
bool rules_active();
void update_rules_active_locked();
void update_rules_active();

// The host's rule calls: ids count from 1 and are never reused; 0 (or a 0
// result) means failure.
uint32_t add_rule(const char* process, const char* hosts, const char* ports, int32_t protocol, int32_t action,
                  uint32_t proxy_config_id);
int32_t enable_rule(uint32_t rule_id);
int32_t disable_rule(uint32_t rule_id);
int32_t delete_rule(uint32_t rule_id);
int32_t edit_rule(uint32_t rule_id, const char* process, const char* hosts, const char* ports, int32_t protocol,
                  int32_t action, uint32_t proxy_config_id);
uint32_t get_rule_position(uint32_t rule_id);
int32_t move_rule_to_position(uint32_t rule_id, uint32_t position);

// Frees every rule (at unload).
void free_all_rules();

}  // namespace vqb
