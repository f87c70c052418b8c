/* vq_bridge_core: per-process redirection library.
 *
 * A host loads the library, sets callbacks and settings, adds proxy configs and
 * rules, then calls VQBridge_Start; VQBridge_Stop (or unloading) ends the run.
 * Every function is exported by name with the calling convention below, so a
 * host may bind them at run time. Texts passed in are copied; callback texts
 * are valid only during the call. Usable from C and C++.
 */
#ifndef VQ_BRIDGE_CORE_H
#define VQ_BRIDGE_CORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VQBRIDGE_CALL __stdcall
#if defined(VQBRIDGE_BUILDING_LIBRARY)
#define VQBRIDGE_API __declspec(dllexport)
#else
#define VQBRIDGE_API __declspec(dllimport)
#endif
#else
#define VQBRIDGE_CALL
#define VQBRIDGE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One diagnostic line, without line end, at most 1023 characters. */
typedef void(VQBRIDGE_CALL* VQBridgeLogCallback)(const char* line);

/* One new connection: program file name, its process id, where the id came
 * from ("kernel", "GetExtendedTcpTable" or "unknown"), destination text,
 * destination port (host order) and route text such as "Direct". */
typedef void(VQBRIDGE_CALL* VQBridgeConnectionCallback)(const char* process_name, uint32_t process_id,
                                                         const char* pid_source, const char* destination,
                                                         uint16_t port, const char* route);

/* Rules. protocol: 0 TCP, 1 UDP, 2 both. action: 0 proxy, 1 direct, 2 block.
 * Ids count from 1 and are never reused; 0 means failure. */
VQBRIDGE_API uint32_t VQBRIDGE_CALL VQBridge_AddRule(const char* process, const char* hosts, const char* ports,
                                                     int32_t protocol, int32_t action, uint32_t proxy_config_id);
VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_EnableRule(uint32_t rule_id);
VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_DisableRule(uint32_t rule_id);
VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_DeleteRule(uint32_t rule_id);
VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_EditRule(uint32_t rule_id, const char* process, const char* hosts,
                                                     const char* ports, int32_t protocol, int32_t action,
                                                     uint32_t proxy_config_id);
VQBRIDGE_API uint32_t VQBRIDGE_CALL VQBridge_GetRulePosition(uint32_t rule_id);
VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_MoveRuleToPosition(uint32_t rule_id, uint32_t position);

/* Proxy configs (type 1 = SOCKS5, the only one accepted); at most 16. */
VQBRIDGE_API uint32_t VQBRIDGE_CALL VQBridge_AddProxyConfig(int32_t type, const char* host, uint16_t port);
VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_EditProxyConfig(uint32_t config_id, int32_t type, const char* host,
                                                            uint16_t port);
VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_DeleteProxyConfig(uint32_t config_id);
/* 0 when the proxy accepted a CONNECT to the target, else -1; a result text
 * is written into result when result_size is not 0. */
VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_TestProxyConfig(uint32_t config_id, const char* target_host,
                                                            uint16_t target_port, char* result, size_t result_size);

/* Settings; flags are 0 for off, anything else for on. */
VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetLocalhostViaProxy(int32_t enabled);
VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetCaptureLoopback(int32_t enabled);
VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetBlockStun(int32_t enabled, const char* processes);
VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetBlockDoh(const char* addresses, const char* processes);
VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetSocks5AppInfo(int32_t enabled);
VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetLogCallback(VQBridgeLogCallback callback);
VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetConnectionCallback(VQBridgeConnectionCallback callback);
VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetTrafficLoggingEnabled(int32_t enabled);
VQBRIDGE_API void VQBRIDGE_CALL VQBridge_ClearConnectionLogs(void);
VQBRIDGE_API void VQBRIDGE_CALL VQBridge_SetWhitelistProcesses(const char* processes);

/* Lifecycle. After a failed start the last error is a Windows error code of
 * the driver open (0 if none); "fatal" means a retry cannot succeed. */
VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_Start(void);
VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_Stop(void);
VQBRIDGE_API uint32_t VQBRIDGE_CALL VQBridge_GetLastStartError(void);
VQBRIDGE_API int32_t VQBRIDGE_CALL VQBridge_IsLastStartErrorFatal(void);

#ifdef __cplusplus
}
#endif

#endif
