/*
 * Parses the three client messages of a SOCKS5 handshake without keeping state: each call looks at
 * the bytes from the start of a message and reports how many belong to it. A length is checked
 * before the bytes it covers are read, and until everything is there the default status,
 * incomplete, is returned, so the caller can retry with more input.
 */
#include "relay/socks5_messages.h"

socks5_greeting parse_socks5_greeting(std::span<const uint8_t> in) {
    socks5_greeting g;
    if (in.size() < 2 || in.size() < 2u + in[1]) return g;
    g.status = parse_status::ok;
    g.consumed = 2u + in[1];
    // The client's order decides: offered 1, 2, 0, the result is 2. With no match the method stays
    // 0xFF while the status is still ok.
    for (uint8_t m : in.subspan(2, in[1])) {
        if (m == kSocks5NoAuth || m == kSocks5UserPassword) {
            g.method = m;
            break;
        }
    }
    return g;
}

socks5_auth parse_socks5_auth(std::span<const uint8_t> in) {
    socks5_auth a;
    if (in.empty()) return a;
    if (in[0] != 1) {
        a.status = parse_status::invalid;
        return a;
    }
    if (in.size() < 2) return a;
    const size_t ulen = in[1];
    // The 3 covers the version and both length bytes, so this also proves that the password length
    // at ulen + 2 can be read.
    if (in.size() < ulen + 3) return a;
    const size_t plen = in[ulen + 2];
    if (in.size() < ulen + plen + 3) return a;
    a.status = parse_status::ok;
    a.consumed = ulen + plen + 3;
    a.user = std::string_view(reinterpret_cast<const char*>(in.data() + 2), ulen);
    return a;
}

socks5_request parse_socks5_request(std::span<const uint8_t> in) {
    socks5_request r;
    if (in.size() < 4) return r;
    r.command = in[1];
    r.atyp = in[3];
    // Checked before the address, so an unsupported command is refused after four bytes.
    if (r.command != kSocks5Connect && r.command != kSocks5UdpAssociate) {
        r.status = parse_status::invalid;
        r.unsupported_command = true;
        return r;
    }
    size_t addr_at = 4;
    size_t addr_len = 0;
    switch (r.atyp) {
        case kSocks5AtypIpv4: addr_len = 4; break;
        case kSocks5AtypIpv6: addr_len = 16; break;
        case kSocks5AtypName:
            if (in.size() < 5) return r;
            addr_at = 5;
            addr_len = in[4];
            if (addr_len == 0) {
                r.status = parse_status::invalid;
                return r;
            }
            break;
        default: r.status = parse_status::invalid; return r;
    }
    // The 2 is the port: an IPv4 request takes 4 + 4 + 2 = 10 bytes, a three-letter name 5 + 3 + 2
    // = 10.
    const size_t total = addr_at + addr_len + 2;
    if (in.size() < total) return r;
    r.status = parse_status::ok;
    r.consumed = total;
    r.addr = in.subspan(addr_at, addr_len);
    r.port = static_cast<uint16_t>(in[total - 2] << 8 | in[total - 1]);
    return r;
}
