#include "relay/server_header.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"

namespace {

constexpr size_t kClientUserMax = 127;
constexpr size_t kUserTextMax = 255;
constexpr size_t kBlockMax = kAuthBlockMax;
constexpr size_t kBlockFixed = 4;  // marker, block length, user length, password length

struct client_user_slot {
    char name[kClientUserMax + 1] = {};
    size_t len = 0;
    bool set = false;
} client_user;

}  // namespace

void set_last_client_user(std::string_view name) {
    client_user.len = std::min(name.size(), kClientUserMax);
    memcpy(client_user.name, name.data(), client_user.len);
    client_user.name[client_user.len] = '\0';
    client_user.set = true;
}

void clear_last_client_user() { client_user = client_user_slot{}; }

std::optional<std::string_view> last_client_user() {
    if (!client_user.set) return std::nullopt;
    return std::string_view(client_user.name, client_user.len);
}

node_address node_address_ip(std::span<const uint8_t> addr, uint16_t port) {
    node_address a;
    a.atyp = addr.size() == 16 ? 4 : 1;
    a.len = addr.size() == 16 ? 16 : 4;
    memcpy(a.bytes.data(), addr.data(), a.len);
    a.port = port;
    return a;
}

node_address node_address_name(std::string_view name, uint16_t port) {
    node_address a;
    a.atyp = 3;
    const size_t n = std::min<size_t>(name.size(), 255);
    a.bytes[0] = static_cast<uint8_t>(n);
    memcpy(a.bytes.data() + 1, name.data(), n);
    a.len = n + 1;
    a.port = port;
    return a;
}

std::string server_user_text(const std::optional<std::string>& user, std::optional<std::string_view> client) {
    std::string text = user.value_or("");
    if (client && !client->empty()) {
        text += '$';
        text += *client;
    }
    if (text.size() > kUserTextMax) text.resize(kUserTextMax);
    return text;
}

int write_auth_block(std::string_view user_text, std::string_view password, uint8_t* out) {
    if (!out || password.size() > kBlockMax - kBlockFixed) return -1;
    if (user_text.size() + password.size() + kBlockFixed > kBlockMax) {
        LOGW_AS("server_recv_cb", "The size[%d] of username[%s] is too large!", static_cast<int>(kBlockMax),
                log_escape(user_text).c_str());
        user_text = user_text.substr(0, kBlockMax - kBlockFixed - password.size());
    }
    const size_t block = user_text.size() + password.size() + kBlockFixed;
    uint8_t* p = out;
    *p++ = 0xFF;
    *p++ = static_cast<uint8_t>(block);
    *p++ = static_cast<uint8_t>(user_text.size());
    memcpy(p, user_text.data(), user_text.size());
    p += user_text.size();
    *p++ = static_cast<uint8_t>(password.size());
    memcpy(p, password.data(), password.size());
    return static_cast<int>(block);
}

int build_server_header(std::string_view user_text, std::string_view password, const node_address& dest,
                        byte_buffer* out) {
    uint8_t block_bytes[kAuthBlockMax];
    const int block = write_auth_block(user_text, password, block_bytes);
    if (!out || block < 0) return -1;
    const size_t total = static_cast<size_t>(block) + 1 + dest.len + 2;
    if (buffer_realloc(out, static_cast<int32_t>(out->idx + total), 0) < 0) return -1;
    auto* p = reinterpret_cast<uint8_t*>(out->data + out->idx);
    memcpy(p, block_bytes, static_cast<size_t>(block));
    p += block;
    *p++ = dest.atyp;
    memcpy(p, dest.bytes.data(), dest.len);
    p += dest.len;
    *p++ = static_cast<uint8_t>(dest.port >> 8);
    *p++ = static_cast<uint8_t>(dest.port);
    out->len = static_cast<int32_t>(total);
    return out->len;
}
