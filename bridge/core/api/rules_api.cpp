// Exported rule calls.
#include "policy/rule_list.h"
#include "vq_bridge_core.h"

using namespace vqb;

extern "C" {

VQBRIDGE_API uint32_t VQBRIDGE_CALL VQBridge_AddRule(const char* process, const char* hosts, const char* ports,
                                                     int32_t protocol, int32_t action, uint32_t proxy_config_id) {
    return add_rule(process, hosts, ports, protocol, action, proxy_config_id);
}

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_EnableRule(uint32_t rule_id) { return enable_rule(rule_id); }

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_DisableRule(uint32_t rule_id) { return disable_rule(rule_id); }

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_DeleteRule(uint32_t rule_id) { return delete_rule(rule_id); }

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_EditRule(uint32_t rule_id, const char* process, const char* hosts,
                                                     const char* ports, int32_t protocol, int32_t action,
                                                     uint32_t proxy_config_id) {
    return edit_rule(rule_id, process, hosts, ports, protocol, action, proxy_config_id);
}

VQBRIDGE_API uint32_t VQBRIDGE_CALL VQBridge_GetRulePosition(uint32_t rule_id) { return get_rule_position(rule_id); }

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_MoveRuleToPosition(uint32_t rule_id, uint32_t position) {
    return move_rule_to_position(rule_id, position);
}

}  // extern "C"
