/* vq_bridge_core's functions bound by their exported names, for a C++ host
 * that loads the library at run time (vq_bridge_cli, and the tests that load
 * the built library). The declarations of vq_bridge_core.h only give the
 * types: nothing here links to the library.
 */
#ifndef VQ_BRIDGE_BINDING_H
#define VQ_BRIDGE_BINDING_H

#include <type_traits>

#include "vq_bridge_core.h"

inline constexpr const char* vq_bridge_export_names[] = {
    "VQBridge_AddRule", "VQBridge_EnableRule", "VQBridge_DisableRule", "VQBridge_DeleteRule",
    "VQBridge_EditRule", "VQBridge_GetRulePosition", "VQBridge_MoveRuleToPosition", "VQBridge_AddProxyConfig",
    "VQBridge_EditProxyConfig", "VQBridge_DeleteProxyConfig", "VQBridge_TestProxyConfig",
    "VQBridge_SetLocalhostViaProxy", "VQBridge_SetCaptureLoopback", "VQBridge_SetBlockStun",
    "VQBridge_SetBlockDoh", "VQBridge_SetSocks5AppInfo", "VQBridge_SetLogCallback",
    "VQBridge_SetConnectionCallback", "VQBridge_SetTrafficLoggingEnabled", "VQBridge_ClearConnectionLogs",
    "VQBridge_SetWhitelistProcesses", "VQBridge_Start", "VQBridge_Stop", "VQBridge_GetLastStartError",
    "VQBridge_IsLastStartErrorFatal",
};

// The functions a host that configures one run needs, bound in this order.
struct bound_bridge {
    decltype(&VQBridge_AddProxyConfig) add_proxy_config = nullptr;
    decltype(&VQBridge_AddRule) add_rule = nullptr;
    decltype(&VQBridge_DisableRule) disable_rule = nullptr;
    decltype(&VQBridge_SetLogCallback) set_log_callback = nullptr;
    decltype(&VQBridge_SetConnectionCallback) set_connection_callback = nullptr;
    decltype(&VQBridge_SetLocalhostViaProxy) set_localhost_via_proxy = nullptr;
    decltype(&VQBridge_SetCaptureLoopback) set_capture_loopback = nullptr;
    decltype(&VQBridge_SetBlockStun) set_block_stun = nullptr;
    decltype(&VQBridge_SetBlockDoh) set_block_doh = nullptr;
    decltype(&VQBridge_SetWhitelistProcesses) set_whitelist_processes = nullptr;
    decltype(&VQBridge_SetSocks5AppInfo) set_socks5_app_info = nullptr;
    decltype(&VQBridge_SetTrafficLoggingEnabled) set_traffic_logging_enabled = nullptr;
    decltype(&VQBridge_Start) start = nullptr;
    decltype(&VQBridge_Stop) stop = nullptr;
    decltype(&VQBridge_GetLastStartError) last_start_error = nullptr;
    decltype(&VQBridge_IsLastStartErrorFatal) last_start_error_fatal = nullptr;

    // The name of the first function found missing (binding stops there), or null.
    const char* missing = nullptr;

    // `lookup(name)` answers the address of an exported function as void*, or null.
    template <typename Lookup>
    explicit bound_bridge(Lookup&& lookup) {
        bind(lookup, add_proxy_config, "VQBridge_AddProxyConfig");
        bind(lookup, add_rule, "VQBridge_AddRule");
        bind(lookup, disable_rule, "VQBridge_DisableRule");
        bind(lookup, set_log_callback, "VQBridge_SetLogCallback");
        bind(lookup, set_connection_callback, "VQBridge_SetConnectionCallback");
        bind(lookup, set_localhost_via_proxy, "VQBridge_SetLocalhostViaProxy");
        bind(lookup, set_capture_loopback, "VQBridge_SetCaptureLoopback");
        bind(lookup, set_block_stun, "VQBridge_SetBlockStun");
        bind(lookup, set_block_doh, "VQBridge_SetBlockDoh");
        bind(lookup, set_whitelist_processes, "VQBridge_SetWhitelistProcesses");
        bind(lookup, set_socks5_app_info, "VQBridge_SetSocks5AppInfo");
        bind(lookup, set_traffic_logging_enabled, "VQBridge_SetTrafficLoggingEnabled");
        bind(lookup, start, "VQBridge_Start");
        bind(lookup, stop, "VQBridge_Stop");
        bind(lookup, last_start_error, "VQBridge_GetLastStartError");
        bind(lookup, last_start_error_fatal, "VQBridge_IsLastStartErrorFatal");
    }

    bool complete() const { return missing == nullptr; }

private:
    template <typename Lookup, typename F>
    void bind(Lookup& lookup, F& function, const char* name) {
        if (missing) return;
        void* address = lookup(name);
        if (address == nullptr)
            missing = name;
        else
            function = reinterpret_cast<F>(address);
    }
};

#endif
