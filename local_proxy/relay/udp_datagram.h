// The datagram forms of the UDP relay, with no socket in sight: the SOCKS5
// UDP request header a client puts in front of its data (RFC 1928 section 7),
// the flow table's hash, the authentication block and the proxied datagram
// that goes to the node.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_buffer.h"

// Every UDP buffer: 2048 bytes of datagram behind 512 bytes of room in front,
// where the authentication block goes without moving the datagram.
constexpr size_t kUdpDatagramMax = 2048;
constexpr int32_t kUdpHeadroom = 512;
constexpr uint32_t kUdpBufferCapacity = kUdpHeadroom + kUdpDatagramMax;
// RSV, FRAG, ATYP, a length byte and a 255-byte name, port.
constexpr size_t kUdpHeaderMax = 4 + 1 + 255 + 2;

enum class s5udp_status {
    ok,
    fragmented,  // FRAG is not 0
    bad_header,  // an address type other than 1, 3, 4 (low four bits), cut short, or a name that is no host name
};

struct s5udp_header {
    uint8_t frag = 0;
    uint8_t atyp = 0;         // low four bits of the ATYP byte: 1, 3 or 4
    uint8_t atyp_byte = 0;    // as the client sent it
    size_t length = 0;        // RSV to PORT
    uint16_t port = 0;        // host order
    std::string name;         // ATYP 3: the name as sent
    std::string text;         // the destination as text: address or name
    sockaddr_storage addr{};  // the address with the port; family 0 for a name that is no IP literal
};

s5udp_status parse_s5udp_header(std::span<const uint8_t> datagram, s5udp_header* out);

// True for an IPv6 destination in fe80::/10.
bool is_link_local_ipv6(const sockaddr_storage& addr);

// 32-bit FNV-1a over the client address bytes, the destination text and the
// port; the flow table's bucket is its low 8 bits.
uint32_t udp_flow_hash(std::span<const uint8_t> client_addr, std::string_view dest_text, uint16_t port);

// The block for the process's current SOCKS5 user names (the configured user
// and the last client's) and password into `out` (at least 256 bytes): its
// length, or -1.
int build_auth_block(uint8_t* out, size_t out_size);

// Turns the client's datagram held in `b` (from RSV on; `header_len` bytes of
// header, then the data) into what the node reads before encryption: the
// authentication block, ATYP, address, port, data. For port 443 with an
// address destination (ATYP 1 or 4) and a name of 1 to 255 characters, the
// address becomes ATYP 3 with that name, when the longer header still fits
// the buffer. Nothing is written past the buffer's capacity: -1 (the buffer
// left unusable for sending) when there is no block or no room in front for
// it; else 0, with `header_len` updated.
int build_proxied_datagram(byte_buffer* b, size_t* header_len, uint8_t atyp, uint16_t port, std::string_view name,
                           std::span<const uint8_t> block);
