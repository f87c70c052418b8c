/*
 * Parses the request at the front of a connection's plaintext, turns its destination into a socket
 * address and checks its credentials. Parsing keeps no state: the caller passes the whole buffer
 * again once more bytes have arrived, and `out` and `consumed` stay untouched until the request is
 * complete.
 */
#include "node_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

parse_status parse_node_request(std::span<const uint8_t> in, node_request& out, size_t& consumed) {
    auto need = [&](size_t n) { return in.size() >= n; };
    // One byte is enough to refuse a wrong marker, so such a client is not waited for.
    if (need(1) && in[0] != 0xFF) return parse_status::malformed;
    if (!need(3)) return parse_status::need_more;
    const size_t total = in[1], user_length = in[2];
    if (!need(3 + user_length + 1)) return parse_status::need_more;
    const size_t password_length = in[3 + user_length];
    // The 4 covers the marker, the total itself and the two length bytes. User "u" and password
    // "p" give 6, so the block fills indexes 0 to 5 and the address type sits at index 6, which is
    // `total`.
    if (total != user_length + password_length + 4) return parse_status::malformed;
    if (!need(total + 1)) return parse_status::need_more;

    const size_t at = total;  // address type
    const int type = in[at];
    size_t address_length = 0;
    switch (type) {
    case 1: address_length = 4; break;
    case 4: address_length = 16; break;
    case 3:
        if (!need(at + 2)) return parse_status::need_more;
        if (in[at + 1] == 0) return parse_status::malformed;
        // The name's length byte is counted as part of the address: "cdn" gives 4.
        address_length = 1 + in[at + 1];
        break;
    default: return parse_status::malformed;
    }
    if (!need(at + 1 + address_length + 2)) return parse_status::need_more;

    // Nothing can fail from here on. Empty texts are fine too, as the index then names the byte
    // after them, which is present.
    out.user.assign(reinterpret_cast<const char*>(&in[3]), user_length);
    out.password.assign(reinterpret_cast<const char*>(&in[4 + user_length]), password_length);
    out.address_type = type;
    const uint8_t* address = &in[at + 1];
    out.address = {};
    if (type == 3) {
        out.host.assign(reinterpret_cast<const char*>(address + 1), address_length - 1);
    } else {
        std::memcpy(out.address.data(), address, address_length);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(type == 1 ? AF_INET : AF_INET6, address, text, sizeof text);
        out.host = text;
    }
    // The port is big-endian: 0x00 0x50 is 80.
    out.port = static_cast<uint16_t>(in[at + 1 + address_length] << 8 | in[at + 2 + address_length]);
    consumed = at + 1 + address_length + 2;
    return parse_status::complete;
}

bool request_address(const node_request& request, sockaddr_storage* address, socklen_t* length) {
    *address = {};
    if (request.address_type == 1) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(request.port);
        std::memcpy(&v4->sin_addr, request.address.data(), 4);
        *length = sizeof *v4;
        return true;
    }
    if (request.address_type == 4) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(request.port);
        std::memcpy(&v6->sin6_addr, request.address.data(), 16);
        *length = sizeof *v6;
        return true;
    }
    // For a name the address stays zeroed and `length` is not written.
    return false;
}

bool node_credentials::accepts(const node_request& request) const {
    if (password && request.password != *password) return false;
    if (!user) return true;
    const std::string& text = request.user;
    // With user "base", "base$app" passes because the character at index 4 is '$', while "based"
    // fails there. The size test keeps that index within the text.
    return text == *user || (text.size() > user->size() && text.compare(0, user->size(), *user) == 0 &&
                             text[user->size()] == '$');
}
