// SOCKS5 messages a client sends (RFC 1928 greeting and request, RFC 1929
// user/password), parsed from the bytes received so far. A message is
// reported only once all of its bytes are there, so a message split over
// several reads is answered exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

enum class parse_status {
    incomplete,  // wait for more bytes
    ok,
    invalid,     // close the connection
};

constexpr uint8_t kSocks5Version = 5;
constexpr uint8_t kSocks5NoAuth = 0;
constexpr uint8_t kSocks5UserPassword = 2;
constexpr uint8_t kSocks5NoMethod = 0xFF;

struct socks5_greeting {
    parse_status status = parse_status::incomplete;
    size_t consumed = 0;
    uint8_t method = kSocks5NoMethod;  // the first offered of 0 and 2, else 0xFF
};
// The caller has checked that the first byte is 5.
socks5_greeting parse_socks5_greeting(std::span<const uint8_t> in);

struct socks5_auth {
    parse_status status = parse_status::incomplete;
    size_t consumed = 0;
    std::string_view user;  // points into the input
};
// Invalid when the version byte is not 1.
socks5_auth parse_socks5_auth(std::span<const uint8_t> in);

constexpr uint8_t kSocks5Connect = 1;
constexpr uint8_t kSocks5UdpAssociate = 3;
constexpr uint8_t kSocks5AtypIpv4 = 1;
constexpr uint8_t kSocks5AtypName = 3;
constexpr uint8_t kSocks5AtypIpv6 = 4;

struct socks5_request {
    parse_status status = parse_status::incomplete;
    bool unsupported_command = false;  // with status invalid: answer 05 07 00 01
    size_t consumed = 0;
    uint8_t command = 0;
    uint8_t atyp = 0;
    std::span<const uint8_t> addr;  // 4 or 16 address bytes, or the name; points into the input
    uint16_t port = 0;              // host order
};
// CONNECT or UDP ASSOCIATE with address type 1, 3 (a name of 1 to 255
// bytes) or 4; anything else is invalid.
socks5_request parse_socks5_request(std::span<const uint8_t> in);
