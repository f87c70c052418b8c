// Exported setters, callbacks and the report-list clear.
#include "control/settings.h"
#include "engine/report_list.h"
#include "runtime/log_message.h"
#include "vq_bridge_core.h"

using namespace vqb;

extern "C" {

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetLocalhostViaProxy(int32_t enabled) { set_localhost_via_proxy(enabled); }

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetCaptureLoopback(int32_t enabled) { set_capture_loopback(enabled); }

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetBlockStun(int32_t enabled, const char* processes) {
    set_block_stun(enabled, processes);
}

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetBlockDoh(const char* addresses, const char* processes) {
    set_block_doh(addresses, processes);
}

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetSocks5AppInfo(int32_t enabled) { set_socks5_app_info(enabled); }

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetLogCallback(VQBridgeLogCallback callback) { set_log_callback(callback); }

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetConnectionCallback(VQBridgeConnectionCallback callback) {
    set_connection_callback(callback);
}

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetTrafficLoggingEnabled(int32_t enabled) {
    set_traffic_logging_enabled(enabled);
}

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_ClearConnectionLogs(void) { clear_connection_logs(); }

VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetWhitelistProcesses(const char* processes) {
    set_whitelist_processes(processes);
}

}  // extern "C"
