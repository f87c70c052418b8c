// Test helper: the library's functions bound by their exported names, as a
// host that loads it at run time binds them.
#pragma once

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

// The declarations only give the types: nothing here links to the library.
struct bound_bridge {
    decltype(&VQBridge_SetLogCallback) set_log_callback = nullptr;
    decltype(&VQBridge_AddProxyConfig) add_proxy_config = nullptr;
    decltype(&VQBridge_AddRule) add_rule = nullptr;
    decltype(&VQBridge_DeleteRule) delete_rule = nullptr;
    decltype(&VQBridge_Start) start = nullptr;
    decltype(&VQBridge_Stop) stop = nullptr;
    decltype(&VQBridge_GetLastStartError) last_start_error = nullptr;
    decltype(&VQBridge_IsLastStartErrorFatal) last_start_error_fatal = nullptr;

    // `lookup(name)` answers the address of an exported function as void*.
    template <typename Lookup>
    explicit bound_bridge(Lookup lookup) {
        bind(set_log_callback, lookup("VQBridge_SetLogCallback"));
        bind(add_proxy_config, lookup("VQBridge_AddProxyConfig"));
        bind(add_rule, lookup("VQBridge_AddRule"));
        bind(delete_rule, lookup("VQBridge_DeleteRule"));
        bind(start, lookup("VQBridge_Start"));
        bind(stop, lookup("VQBridge_Stop"));
        bind(last_start_error, lookup("VQBridge_GetLastStartError"));
        bind(last_start_error_fatal, lookup("VQBridge_IsLastStartErrorFatal"));
    }

    bool complete() const {
        return set_log_callback && add_proxy_config && add_rule && delete_rule && start && stop && last_start_error &&
               last_start_error_fatal;
    }

private:
    template <typename F>
    static void bind(F& function, void* address) {
        function = reinterpret_cast<F>(address);
    }
};
