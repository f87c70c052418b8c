#include "relay/socks5_client.h"

#include <array>
#include <cstring>
#include <span>

#include "base/socket_headers.h"
#include "engine/connection_table.h"
#include "net/socket_ops.h"
#include "policy/proxy_configs.h"
#include "runtime/log_message.h"
#include "runtime/setting_values.h"
#include "runtime/tick_clock.h"

namespace vqb {

namespace {

constexpr uint8_t version = 0x05;
constexpr uint8_t method_none = 0x00;
constexpr uint8_t method_user_password = 0x02;
constexpr uint8_t command_connect = 0x01;
constexpr uint8_t command_udp_associate = 0x03;
constexpr uint8_t atyp_ipv4 = 0x01;
constexpr uint8_t atyp_domain = 0x03;
constexpr uint8_t atyp_ipv6 = 0x04;
constexpr int association_buffer = 262144;
constexpr uint32_t association_timeout_ms = 3000;

bool send_exactly(socket_handle socket, std::span<const uint8_t> bytes) {
    return net::send_all(socket, bytes);
}

// The user name the CONNECT forms pass on: only with app-info on and a name.
const char* user_for_handshake(const char* user) {
    return socks5_app_info() && user != nullptr && user[0] != '\0' ? user : nullptr;
}

// What a reply said: the REP byte (-1 when fewer than 2 bytes arrived) and,
// when complete, the bound address.
struct reply {
    bool complete = false;
    int rep = -1;
    uint8_t atyp = 0;
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;  // network order
};

// Reads a reply exactly as long as its address type makes it, so no reply
// byte is ever left for the relay to pass on as the destination's data. An
// address type we cannot size ends the reply as failed.
reply read_reply(socket_handle socket, const net::abortable_wait* wait) {
    reply r;
    uint8_t head[4] = {};
    const size_t got = net::receive_exactly(socket, head, wait);
    if (got >= 2) r.rep = head[1];
    if (got < 4) return r;
    r.atyp = head[3];
    uint8_t rest[257];
    size_t rest_length = 0;
    switch (head[3]) {
        case atyp_ipv4:
            rest_length = 4 + 2;
            break;
        case atyp_ipv6:
            rest_length = 16 + 2;
            break;
        case atyp_domain: {
            uint8_t length = 0;
            if (net::receive_exactly(socket, std::span(&length, 1), wait) != 1) return r;
            rest_length = size_t{length} + 2;
            break;
        }
        default:
            return r;
    }
    if (net::receive_exactly(socket, std::span(rest, rest_length), wait) != rest_length) return r;
    if (head[0] != version) return r;
    if (r.atyp != atyp_domain) std::memcpy(r.address.data(), rest, rest_length - 2);
    std::memcpy(&r.port, rest + rest_length - 2, 2);
    r.complete = true;
    return r;
}

bool succeeded(const reply& r) { return r.complete && r.rep == 0; }

// A CONNECT request goes out in full or the CONNECT fails.
bool send_connect(socket_handle socket, std::span<const uint8_t> request, bool log_failure) {
    if (send_exactly(socket, request)) return true;
    if (log_failure) log_message("SOCKS5: Failed to send CONNECT");
    return false;
}

// Reads the reply to its end; logs `failure_format` with the REP byte (-1 when
// fewer than 2 bytes arrived) when the proxy refused or the reply broke off.
int finish_connect(socket_handle socket, const char* failure_format, const net::abortable_wait* wait) {
    const reply r = read_reply(socket, wait);
    if (succeeded(r)) return 0;
    log_message(failure_format, r.rep);
    return -1;
}

void put_port(uint8_t* at, uint16_t port) {
    at[0] = static_cast<uint8_t>(port >> 8);
    at[1] = static_cast<uint8_t>(port);
}

}  // namespace

int socks5_handshake(socket_handle socket, const char* user, const char* password, const net::abortable_wait* wait) {
    const bool app_info = socks5_app_info();
    if (app_info && (user == nullptr || user[0] == '\0')) return -1;
    const uint8_t greeting[3] = {version, 1, app_info ? method_user_password : method_none};
    if (!send_exactly(socket, greeting)) return -1;
    uint8_t method[2] = {};
    if (net::receive_exactly(socket, method, wait) != 2 || method[0] != version) return -1;
    if (!app_info) return method[1] == method_none ? 0 : -1;
    if (method[1] != method_user_password) return -1;
    const size_t user_length = std::min<size_t>(std::strlen(user), 255);
    const size_t password_length = password == nullptr ? 0 : std::min<size_t>(std::strlen(password), 255);
    std::array<uint8_t, 3 + 255 + 255> request{};
    size_t n = 0;
    request[n++] = 0x01;
    request[n++] = static_cast<uint8_t>(user_length);
    std::memcpy(&request[n], user, user_length);
    n += user_length;
    request[n++] = static_cast<uint8_t>(password_length);
    if (password_length > 0) std::memcpy(&request[n], password, password_length);
    n += password_length;
    if (!send_exactly(socket, std::span(request.data(), n))) return -1;
    uint8_t status[2] = {};
    if (net::receive_exactly(socket, status, wait) != 2 || status[0] != 0x01 || status[1] != 0x00) return -1;
    return 0;
}

int socks5_connect_ipv4(socket_handle socket, uint32_t address, uint16_t port, const char* user,
                        const net::abortable_wait* wait) {
    if (socks5_handshake(socket, user_for_handshake(user), "", wait) != 0) {
        log_message("SOCKS5: Authentication failed");
        return -1;
    }
    uint8_t request[10] = {version, command_connect, 0, atyp_ipv4};
    std::memcpy(request + 4, &address, 4);
    put_port(request + 8, port);
    if (!send_connect(socket, request, true)) return -1;
    return finish_connect(socket, "SOCKS5: CONNECT failed (reply=%d)", wait);
}

int socks5_connect_ipv6(socket_handle socket, const ip_address& address, uint16_t port, const char* user,
                        const net::abortable_wait* wait) {
    if (socks5_handshake(socket, user_for_handshake(user), "", wait) != 0) return -1;
    uint8_t request[22] = {version, command_connect, 0, atyp_ipv6};
    std::memcpy(request + 4, address.data(), 16);
    put_port(request + 20, port);
    if (!send_connect(socket, request, false)) return -1;
    return finish_connect(socket, "SOCKS5 IPv6: CONNECT failed (reply=%d)", wait);
}

int socks5_connect_domain(socket_handle socket, const char* host, uint16_t port, const char* user,
                          const net::abortable_wait* wait) {
    if (socks5_handshake(socket, user_for_handshake(user), "", wait) != 0) return -1;
    const size_t length = host == nullptr ? 0 : std::strlen(host);
    if (length == 0 || length > 255) return -1;
    uint8_t request[255 + 7] = {version, command_connect, 0, atyp_domain, static_cast<uint8_t>(length)};
    std::memcpy(request + 5, host, length);
    put_port(request + 5 + length, port);
    if (!send_connect(socket, std::span(request, length + 7), false)) return -1;
    return finish_connect(socket, "SOCKS5 domain: CONNECT failed (reply=%d)", wait);
}

int socks5_udp_associate(proxy_config* config, uint16_t client_port) {
    if (config == nullptr || config->host[0] == '\0' || config->port == 0) return 0;
    udp_association& a = config->association;
    const uint64_t now = tick_ms();
    if (a.last_attempt_ms != 0 && elapsed_ms(now, a.last_attempt_ms) < association_retry_ms) return 0;
    a.last_attempt_ms = now;
    close_socket(a.control);
    close_socket(a.udp);
    a.control = a.udp = invalid_socket;
    a.established = 0;

    const socket_handle control = net::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (control == invalid_socket) return 0;
    net::tune_tcp_socket(control, association_buffer, association_timeout_ms);
    const uint32_t proxy_address = resolve_host_ipv4(config->host);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(config->port);
    proxy.sin_addr.s_addr = proxy_address;
    if (proxy_address == 0 ||
        !net::connect_within(control, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy, association_timeout_ms)) {
        close_socket(control);
        return 0;
    }
    char user[256] = "";
    if (client_port != 0)
        if (auto entry = find_connection(transport::udp, client_port, family_filter::either))
            std::memcpy(user, entry->process_name, sizeof user);
    const uint8_t request[10] = {version, command_udp_associate, 0, atyp_ipv4, 0, 0, 0, 0, 0, 0};
    reply r;
    if (socks5_handshake(control, user_for_handshake(user), "") == 0 && send_exactly(control, request))
        r = read_reply(control, nullptr);
    // Our datagram socket is IPv4: only an IPv4 relay address with a port can be used.
    if (!succeeded(r) || r.atyp != atyp_ipv4 || r.port == 0) {
        close_socket(control);
        return 0;
    }
    uint32_t relay_address;
    std::memcpy(&relay_address, r.address.data(), 4);
    a.relay_address = relay_address != 0 ? relay_address : proxy_address;
    a.relay_port = r.port;
    a.control = control;
    a.udp = net::open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (a.udp == invalid_socket) {
        close_socket(a.control);
        a.control = invalid_socket;
        a.established = 0;
        return 0;
    }
    net::tune_udp_socket(a.udp);
    a.established = 1;
    uint8_t o[4];
    std::memcpy(o, &a.relay_address, 4);
    log_message("UDP ASSOCIATE established with SOCKS5 proxy %s:%d (UDP relay at %d.%d.%d.%d:%d)", config->host,
                int{config->port}, o[0], o[1], o[2], o[3], int{ntohs(a.relay_port)});
    return 1;
}

}  // namespace vqb
