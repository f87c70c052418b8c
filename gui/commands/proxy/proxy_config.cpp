/*
 * Reads the current user's proxy settings from the registry and turns them into JSON.
 * `get_proxy_config` calls `read_proxy_config`, which opens the key, queries four values and
 * passes each to a decoder. The decoders are tolerant: a missing or unsuitable value becomes false
 * or null, so failing to open the key is the one error reported.
 */
#include "commands/proxy/proxy_config.h"

#include <cstdint>

#include "system/text_encoding.h"

namespace qmvacc {

namespace {

constexpr std::string_view internet_settings_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

json to_json(const SystemProxyConfig& config) {
    json out = json::object();
    out.emplace("enabled", config.enabled);
    out.emplace("proxy_server", optional_text(config.proxy_server));
    out.emplace("proxy_override", optional_text(config.proxy_override));
    out.emplace("auto_config_url", optional_text(config.auto_config_url));
    return out;
}

bool decode_proxy_enable(const std::optional<sys::registry_value>& value) {
    // The size check also guards the four byte reads below.
    if (!value || value->data.size() != 4) return false;
    // Goes through `unsigned char` so that a byte of 0x80 or more is not sign-extended into the
    // higher bits.
    const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(value->data[i])); };
    std::uint32_t number = 0;
    if (value->type == sys::reg_type::dword) {
        // Lowest byte first: 01 00 00 00 gives 1, and 00 00 00 01 gives 0x01000000, also enabled.
        // Four bytes of another type match neither branch and leave 0.
        number = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    } else if (value->type == sys::reg_type::dword_big_endian) {
        number = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    }
    return number != 0;
}

std::optional<std::string> decode_registry_text(const std::optional<sys::registry_value>& value) {
    if (!value) return std::nullopt;
    const auto type = value->type;
    if (type != sys::reg_type::sz && type != sys::reg_type::expand_sz && type != sys::reg_type::multi_sz) {
        return std::nullopt;
    }
    std::string text = sys::utf16le_bytes_to_utf8(value->data);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The trailing NULs are already gone, so those left are separators: "localhost\0<local>\0\0"
    // becomes "localhost\n<local>" without a line feed at the end.
    if (type == sys::reg_type::multi_sz) {
        for (char& c : text) {
            if (c == '\0') c = '\n';
        }
    }
    // Empty text and absent value look the same to the caller.
    if (text.empty()) return std::nullopt;
    return text;
}

std::variant<SystemProxyConfig, command_error> read_proxy_config(std::string_view subkey) {
    auto key = sys::registry_key::open_current_user(subkey);
    if (!key) return command_error{"打开注册表失败: " + key.error().text()};
    SystemProxyConfig config;
    config.enabled = decode_proxy_enable(key->query("ProxyEnable"));
    config.proxy_server = decode_registry_text(key->query("ProxyServer"));
    config.proxy_override = decode_registry_text(key->query("ProxyOverride"));
    config.auto_config_url = decode_registry_text(key->query("AutoConfigURL"));
    return config;
}

command_outcome get_proxy_config(const command_args&) {
    auto config = read_proxy_config(internet_settings_key);
    if (auto* error = std::get_if<command_error>(&config)) return std::move(*error);
    return to_json(std::get<SystemProxyConfig>(config));
}

}  // namespace qmvacc
