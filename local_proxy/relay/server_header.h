// The header that opens every proxied connection: the authentication block
// (marker 0xFF, block length, user, password) and the destination address.
// It travels encrypted and obfuscated like the data behind it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_buffer.h"

// The user name the last RFC 1929 client gave (at most 127 bytes kept), shared
// by every connection and UDP flow; none once a client chose no
// authentication or spoke HTTP.
void set_last_client_user(std::string_view name);
void clear_last_client_user();
std::optional<std::string_view> last_client_user();

// The destination as the node receives it.
struct node_address {
    uint8_t atyp = 0;  // 1 IPv4, 3 name, 4 IPv6
    std::array<uint8_t, 256> bytes{};  // 4 address bytes, a length byte and the name, or 16 address bytes
    size_t len = 0;
    uint16_t port = 0;  // host order
};

// ATYP 1 for 4 address bytes, 4 for 16.
node_address node_address_ip(std::span<const uint8_t> addr, uint16_t port);
node_address node_address_name(std::string_view name, uint16_t port);  // name of 1 to 255 bytes

// "user$client" (or "user" without a client user name; "user" is empty when
// none is configured), at most 255 characters.
std::string server_user_text(const std::optional<std::string>& user, std::optional<std::string_view> client_user);

// The authentication block that opens what goes to the node, over TCP and
// UDP alike: marker 0xFF, block length, user length, user, password length,
// password. A user text that would make the block longer than 255 bytes is
// cut, with a warning. Writes at most kAuthBlockMax bytes to `out`; the block
// length, or -1 when the password alone leaves no room (over 251 bytes).
constexpr size_t kAuthBlockMax = 255;
int write_auth_block(std::string_view user_text, std::string_view password, uint8_t* out);

// Writes the header (the block, then the address) into `out` (from its idx, replacing what it holds, grown
// when needed). A user text that would make the block longer than 255 bytes
// is cut, with a warning. -1 when the password alone leaves no room (over
// 251 bytes) or the buffer cannot grow; else the header's length.
int build_server_header(std::string_view user_text, std::string_view password, const node_address& dest,
                        byte_buffer* out);
