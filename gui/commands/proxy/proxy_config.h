// The current user's system proxy settings (the Internet Settings values that
// sysproxy writes), read from the registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "command/command_args.h"
#include "command/command_outcome.h"
#include "system/registry.h"

namespace qmvacc {

struct SystemProxyConfig {
    bool enabled = false;
    std::optional<std::string> proxy_server;
    std::optional<std::string> proxy_override;
    std::optional<std::string> auto_config_url;
    bool operator==(const SystemProxyConfig&) const = default;
};

// Keys in snake_case, in field order; an absent text is null.
json to_json(const SystemProxyConfig& config);

// `ProxyEnable`: a 4-byte REG_DWORD (little-endian) or REG_DWORD_BIG_ENDIAN
// other than 0; anything else is false.
bool decode_proxy_enable(const std::optional<sys::registry_value>& value);
// A text value: REG_SZ, REG_EXPAND_SZ (not expanded) or REG_MULTI_SZ (strings
// joined by line feeds), UTF-16LE without trailing NULs; null when empty or
// of another type.
std::optional<std::string> decode_registry_text(const std::optional<sys::registry_value>& value);

// Reads the settings under HKEY_CURRENT_USER\<subkey>; only opening the key
// can fail: "打开注册表失败: {os error text}".
std::variant<SystemProxyConfig, command_error> read_proxy_config(std::string_view subkey);

// The command: the settings of "Software\Microsoft\Windows\CurrentVersion\Internet Settings".
command_outcome get_proxy_config(const command_args& args);

}  // namespace qmvacc
