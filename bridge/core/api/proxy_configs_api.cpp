// Exported proxy-config calls.
#include "policy/proxy_configs.h"
#include "relay/proxy_test.h"
#include "vq_bridge_core.h"

using namespace vqb;

extern "C" {

VQBRIDGE_API uint32_t VQBRIDGE_CALL VQBridge_AddProxyConfig(int32_t type, const char* host, uint16_t port) {
    return add_proxy_config(type, host, port);
}

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_EditProxyConfig(uint32_t config_id, int32_t type, const char* host,
                                                            uint16_t port) {
    return edit_proxy_config(config_id, type, host, port);
}

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_DeleteProxyConfig(uint32_t config_id) {
    return delete_proxy_config(config_id);
}

VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_TestProxyConfig(uint32_t config_id, const char* target_host,
                                                            uint16_t target_port, char* result, size_t result_size) {
    return test_proxy_config(config_id, target_host, target_port, result, result_size);
}

}  // extern "C"
