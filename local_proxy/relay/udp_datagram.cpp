/*
 * Parses the SOCKS5 UDP header of a client's datagram and rewrites the datagram in place into the
 * form sent to the node. parse_s5udp_header yields the address type, port and header length that
 * build_proxied_datagram takes, and build_auth_block writes the block that goes in front. The
 * rewriting relies on free room before the data in the buffer, so the payload moves only when the
 * address is replaced by a name. The remaining helpers classify a destination and hash a flow.
 */
#include "relay/udp_datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/address.h"
#include "common/ascii.h"
#include "relay/relay_config.h"
#include "relay/server_header.h"

namespace {

constexpr size_t kRsvFrag = 3;  // RSV (2) and FRAG (1), dropped on the way to the node

void set_address(sockaddr_storage* out, int family, const uint8_t* bytes, uint16_t port) {
    *out = sockaddr_storage{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        // `bytes` may point into the middle of a datagram, so it is copied without assuming
        // alignment. The address is already in network order; only the port is converted.
        memcpy(&in->sin_addr, bytes, 4);
        in->sin_port = htons(port);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, bytes, 16);
        in6->sin6_port = htons(port);
    }
}

std::string address_text(int family, const uint8_t* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, text, sizeof text);
    return text;
}

}  // namespace

s5udp_status parse_s5udp_header(std::span<const uint8_t> d, s5udp_header* out) {
    if (d.size() < 4) return s5udp_status::bad_header;
    out->frag = d[2];
    // Checked before the address type, so a fragment is reported as such even if the rest is
    // malformed; the fields after `frag` are then left untouched.
    if (out->frag != 0) return s5udp_status::fragmented;
    out->atyp_byte = d[3];
    // Only the low four bits select the type: 0x13 is handled as 3, while `atyp_byte` keeps 0x13.
    out->atyp = d[3] & 0x0F;
    size_t addr_len = 0;
    switch (out->atyp) {
        case 1: addr_len = 4; break;
        case 4: addr_len = 16; break;
        case 3:
            if (d.size() < 5) return s5udp_status::bad_header;
            // The length byte counts as part of the address. An 11-byte name gives 12, so the
            // header is 4 + 12 + 2 = 18 bytes with the port at offsets 16 and 17.
            addr_len = 1 + size_t{d[4]};
            break;
        default: return s5udp_status::bad_header;
    }
    out->length = 4 + addr_len + 2;
    // Everything read below lies within `length`, so this one check covers the address, the name
    // and the port.
    if (d.size() < out->length) return s5udp_status::bad_header;
    const uint8_t* addr = d.data() + 4;
    out->port = static_cast<uint16_t>(d[4 + addr_len] << 8 | d[4 + addr_len + 1]);
    out->addr = sockaddr_storage{};
    out->name.clear();
    if (out->atyp == 3) {
        out->name.assign(reinterpret_cast<const char*>(addr + 1), addr_len - 1);
        // The routing decision and the socket must see the same name.
        if (!is_host_name(out->name)) return s5udp_status::bad_header;
        out->text = out->name;
        ip_bytes ip;
        // An IP literal sent as a name also fills `addr`, while `atyp` stays 3 and `text` stays as
        // sent. For a real name the family remains 0.
        switch (classify_ip_text(out->name, &ip)) {
            case 4: set_address(&out->addr, AF_INET, ip.b.data(), out->port); break;
            case 6: set_address(&out->addr, AF_INET6, ip.b.data(), out->port); break;
            default: break;
        }
    } else {
        const int family = out->atyp == 1 ? AF_INET : AF_INET6;
        set_address(&out->addr, family, addr, out->port);
        out->text = address_text(family, addr);
    }
    return s5udp_status::ok;
}

bool is_link_local_ipv6(const sockaddr_storage& addr) {
    if (addr.ss_family != AF_INET6) return false;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr.s6_addr;
    // The mask keeps the top two bits of the second byte, the last two of the /10 prefix: fe80 to
    // febf match, fec0 does not.
    return a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
}

uint32_t udp_flow_hash(std::span<const uint8_t> client_addr, std::string_view dest_text, uint16_t port) {
    uint32_t h = 0x811C9DC5u;
    for (uint8_t byte : client_addr) h = (h ^ byte) * 0x01000193u;
    for (char c : dest_text) h = (h ^ static_cast<uint8_t>(c)) * 0x01000193u;
    // The port is mixed in as one 16-bit value in a single step, not byte by byte.
    h = (h ^ port) * 0x01000193u;
    return h;
}

int build_auth_block(uint8_t* out, size_t out_size) {
    if (!out || out_size < kAuthBlockMax + 1) return -1;
    const relay_config& config = relay_settings();
    const std::string user = server_user_text(config.socks5_user, last_client_user());
    return write_auth_block(user, config.socks5_passwd.value_or(""), out);
}

int build_proxied_datagram(byte_buffer* b, size_t* header_len, uint8_t atyp, uint16_t port, std::string_view name,
                           std::span<const uint8_t> block) {
    // The header must extend past RSV and FRAG and lie wholly within the datagram, or the
    // subtractions below would wrap around.
    if (!b || !b->data || !header_len || block.empty() || *header_len < kRsvFrag + 1 ||
        *header_len > static_cast<size_t>(b->len))
        return -1;
    auto* start = reinterpret_cast<uint8_t*>(b->data + b->idx);
    if (port == 443 && (atyp == 1 || atyp == 4) && !name.empty() && name.size() <= 255) {
        const size_t grown = 4 + 1 + name.size() + 2;
        const size_t data_len = static_cast<size_t>(b->len) - *header_len;
        // If the longer form does not fit, the datagram keeps its address and still goes out.
        if (static_cast<size_t>(b->idx) + grown + data_len <= b->capacity) {
            // The data moves before the new header is written, which could otherwise overwrite it.
            // For IPv4 and an 11-character name the header grows from 10 to 18 bytes, so 100 data
            // bytes shift by 8; after an IPv6 header a short name moves them forward instead.
            memmove(start + grown, start + *header_len, data_len);
            start[3] = 3;
            start[4] = static_cast<uint8_t>(name.size());
            memcpy(start + 5, name.data(), name.size());
            start[5 + name.size()] = static_cast<uint8_t>(port >> 8);
            start[6 + name.size()] = static_cast<uint8_t>(port);
            b->len = static_cast<int32_t>(grown + data_len);
            *header_len = grown;
        }
    }
    // RSV and FRAG go; the block takes their place and the room in front.
    if (block.size() > static_cast<size_t>(b->idx) + kRsvFrag) return -1;
    // Only the offsets move, not the data. With `idx` 512, `len` 118 and a 20-byte block, `idx`
    // goes to 515 and then 495, `len` to 115 and then 135.
    b->idx += static_cast<int32_t>(kRsvFrag);
    b->len -= static_cast<int32_t>(kRsvFrag);
    b->idx -= static_cast<int32_t>(block.size());
    b->len += static_cast<int32_t>(block.size());
    memcpy(b->data + b->idx, block.data(), block.size());
    *header_len -= kRsvFrag;
    return 0;
}
