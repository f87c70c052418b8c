// The library's functions that the command-line tool uses, bound by their
// exported names in a fixed order.
#pragma once

#include "vq_bridge_core.h"

namespace vqcli {

struct bridge_functions {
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
    decltype(&VQBridge_GetLastStartError) get_last_start_error = nullptr;
    decltype(&VQBridge_IsLastStartErrorFatal) is_last_start_error_fatal = nullptr;
};

// Binds the functions in the order above; `lookup(name)` answers an exported
// function's address as void*, or null. Returns the name of the first one
// missing (the later ones stay unbound), or null when all are bound.
template <typename Lookup>
const char* bind_bridge_functions(bridge_functions& f, Lookup&& lookup) {
    const char* missing = nullptr;
    const auto bind = [&](auto& function, const char* name) {
        if (missing) return;
        void* address = lookup(name);
        if (address == nullptr)
            missing = name;
        else
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(address);
    };
    bind(f.add_proxy_config, "VQBridge_AddProxyConfig");
    bind(f.add_rule, "VQBridge_AddRule");
    bind(f.disable_rule, "VQBridge_DisableRule");
    bind(f.set_log_callback, "VQBridge_SetLogCallback");
    bind(f.set_connection_callback, "VQBridge_SetConnectionCallback");
    bind(f.set_localhost_via_proxy, "VQBridge_SetLocalhostViaProxy");
    bind(f.set_capture_loopback, "VQBridge_SetCaptureLoopback");
    bind(f.set_block_stun, "VQBridge_SetBlockStun");
    bind(f.set_block_doh, "VQBridge_SetBlockDoh");
    bind(f.set_whitelist_processes, "VQBridge_SetWhitelistProcesses");
    bind(f.set_socks5_app_info, "VQBridge_SetSocks5AppInfo");
    bind(f.set_traffic_logging_enabled, "VQBridge_SetTrafficLoggingEnabled");
    bind(f.start, "VQBridge_Start");
    bind(f.stop, "VQBridge_Stop");
    bind(f.get_last_start_error, "VQBridge_GetLastStartError");
    bind(f.is_last_start_error_fatal, "VQBridge_IsLastStartErrorFatal");
    return missing;
}

}  // namespace vqcli
