/*
 * Turns address texts into bytes in network order and into socket addresses, and reads length,
 * port and equality back from those. classify_ip_text tries the IPv4 parser and then the IPv6 one;
 * get_sockaddr builds on it and asks the resolver only when the text is no literal and the caller
 * allows it. Both parsers collect into a local array and copy it out at the end, so a refused text
 * leaves the caller's bytes as they were.
 */
#include "common/address.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "common/ascii.h"

bool parse_ipv4_text(std::string_view text, uint8_t out[4]) {
    uint8_t parts[4]{};
    size_t part = 0;
    unsigned value = 0;
    bool has_digit = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checked after each digit, so value never passes 2559 (255 * 10 + 9) and a long run
            // of digits cannot overflow it.
            if (value > 255) return false;
            has_digit = true;
        } else if (c == '.') {
            // Three parts are already stored, so this would be a fourth dot.
            if (part == 3) return false;
            parts[part++] = static_cast<uint8_t>(value);
            value = 0;
            has_digit = false;
        } else {
            return false;
        }
    }
    if (part != 3 || !has_digit) return false;
    parts[3] = static_cast<uint8_t>(value);
    memcpy(out, parts, 4);
    return true;
}

// Groups are written one after another from the front, and gap remembers where "::" stood. Once
// the text is used up, the bytes written after the gap move to the end and zeros fill the space
// between.
bool parse_ipv6_text(std::string_view text, uint8_t out[16]) {
    uint8_t bytes[16]{};
    size_t n = 0;            // bytes written so far
    int gap = -1;            // byte offset where "::" stands
    size_t i = 0;
    if (text.starts_with("::")) {
        gap = 0;
        i = 2;
        if (i == text.size()) {
            memset(out, 0, 16);
            return true;
        }
    } else if (text.starts_with(":")) {
        return false;
    }
    while (i < text.size()) {
        // A dotted IPv4 address may stand in place of the last two groups.
        const size_t next_colon = text.find(':', i);
        const std::string_view group = text.substr(i, next_colon == std::string_view::npos ? std::string_view::npos
                                                                                             : next_colon - i);
        if (next_colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
            // The IPv4 parser writes straight into the next four bytes, so the room for them is
            // checked first.
            if (n + 4 > 16 || !parse_ipv4_text(group, bytes + n)) return false;
            n += 4;
            i = text.size();
            break;
        }
        // An empty group here comes from a third colon in a row, as in ":::" or "1:::2".
        if (group.empty() || group.size() > 4 || n + 2 > 16) return false;
        unsigned v = 0;
        for (char c : group) {
            const int d = hex_digit_value(c);
            if (d < 0) return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        bytes[n++] = static_cast<uint8_t>(v >> 8);
        bytes[n++] = static_cast<uint8_t>(v);
        i += group.size();
        if (i == text.size()) break;
        ++i;  // the ':'
        // A second colon right after the separator marks the gap; a text may have only one,
        // otherwise the number of zeros in each would be open.
        if (i < text.size() && text[i] == ':') {
            if (gap >= 0) return false;
            gap = static_cast<int>(n);
            ++i;
            if (i == text.size()) break;
        } else if (i == text.size()) {
            return false;  // trailing single ':'
        }
    }
    if (gap < 0) {
        if (n != 16) return false;
    } else {
        if (n > 14) return false;  // "::" must stand for at least one group
        // For "1::2", n is 4 and gap is 2, so tail is 2: bytes 2 and 3 move to 14 and 15, and the
        // 12 bytes from 2 to 13 become zero. The two ranges can overlap when few groups are left
        // out, hence memmove.
        const size_t tail = n - static_cast<size_t>(gap);
        memmove(bytes + 16 - tail, bytes + gap, tail);
        memset(bytes + gap, 0, 16 - tail - static_cast<size_t>(gap));
    }
    memcpy(out, bytes, 16);
    return true;
}

int classify_ip_text(std::string_view text, ip_bytes* out) {
    // Starts zeroed, so an IPv4 result carries twelve zero bytes after its address.
    ip_bytes tmp;
    if (parse_ipv4_text(text, tmp.b.data())) {
        if (out) *out = tmp;
        return 4;
    }
    if (parse_ipv6_text(text, tmp.b.data())) {
        if (out) *out = tmp;
        return 6;
    }
    return -1;
}

int get_sockaddr(const char* host, const char* port, sockaddr_storage* storage, int ipv6_first, int resolve) {
    if (!host || !storage) return -1;
    ip_bytes ip;
    const int family = classify_ip_text(host, &ip);
    if (family > 0) {
        memset(storage, 0, sizeof *storage);
        const uint16_t port_n = port ? htons(static_cast<uint16_t>(atoi(port))) : 0;
        if (family == 4) {
            auto* sin = reinterpret_cast<sockaddr_in*>(storage);
            sin->sin_family = AF_INET;
            memcpy(&sin->sin_addr, ip.b.data(), 4);
            sin->sin_port = port_n;
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(storage);
            sin6->sin6_family = AF_INET6;
            memcpy(&sin6->sin6_addr, ip.b.data(), 16);
            sin6->sin6_port = port_n;
        }
        return 0;
    }
    if (!resolve) return -1;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0) return -1;
    if (!list) return -2;
    const int preferred = ipv6_first ? AF_INET6 : AF_INET;
    const addrinfo* pick = nullptr;
    // The first pass takes the first entry of the preferred family; the second runs only if that
    // found none and accepts either family.
    for (const addrinfo* a = list; a && !pick; a = a->ai_next)
        if (a->ai_family == preferred) pick = a;
    for (const addrinfo* a = list; a && !pick; a = a->ai_next)
        if (a->ai_family == AF_INET || a->ai_family == AF_INET6) pick = a;
    if (!pick) {
        freeaddrinfo(list);
        return -3;
    }
    memset(storage, 0, sizeof *storage);
    // The entry belongs to the resolver's list, so it is copied before the list is freed. Its port
    // is already set, since the lookup was given the port text.
    memcpy(storage, pick->ai_addr, pick->ai_addrlen);
    freeaddrinfo(list);
    return 0;
}

socklen_t sockaddr_len(const sockaddr* addr) {
    if (!addr) return 0;
    if (addr->sa_family == AF_INET) return sizeof(sockaddr_in);
    if (addr->sa_family == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

uint16_t sockaddr_port(const sockaddr* addr) {
    if (!addr) return 0;
    if (addr->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    if (addr->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
    return 0;
}

// Compares single fields and not the whole storage, so padding, and for IPv6 the flow label and
// scope id, do not count.
bool same_socket_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
        return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
    }
    return false;
}
