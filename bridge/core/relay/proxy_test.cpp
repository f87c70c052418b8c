/*
 * Checks a proxy config in one blocking pass: copy its fields under the shared lock, resolve
 * target and proxy to IPv4, connect over TCP and request one SOCKS5 CONNECT. A failing step ends
 * the check with its own text, and the socket is closed on each way out once it is open.
 */
#include "relay/proxy_test.h"

#include <cstring>
#include <shared_mutex>
#include <span>
#include <string>

#include "base/socket_headers.h"
#include "base/text_copy.h"
#include "net/socket_ops.h"
#include "policy/proxy_configs.h"
#include "relay/socks5_client.h"
#include "runtime/locks.h"

namespace vqb {

namespace {

// Given to the connect and to the socket separately, so the whole check may outlast 10 seconds.
constexpr uint32_t test_timeout_ms = 10000;

// Hands `code` back unchanged, with or without a buffer, so a caller can report and leave in one
// statement.
int32_t answer(char* result, size_t result_size, const char* text, int32_t code) {
    if (result != nullptr && result_size != 0) copy_into(std::span(result, result_size), text);
    return code;
}

}  // namespace

int32_t test_proxy_config(uint32_t config_id, const char* target_host, uint16_t target_port, char* result,
                          size_t result_size) {
    int32_t type = 0;
    char host[256] = "";
    uint16_t port = 0;
    {
        // Held for the copy alone, not for the slow lookups and network waits below; `c` must not
        // be used after it.
        std::shared_lock lock(rules_lock());
        const proxy_config* c = find_proxy_config_locked(config_id);
        if (c == nullptr) return answer(result, result_size, "No proxy config found", -1);
        type = c->type;
        std::memcpy(host, c->host, sizeof host);
        port = c->port;
    }
    if (type != proxy_type_socks5) return answer(result, result_size, "Only SOCKS5 proxy is supported", -1);
    const uint32_t target = resolve_host_ipv4(target_host);
    if (target == 0) return answer(result, result_size, "Failed to resolve target host", -1);
    const socket_handle socket = net::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == invalid_socket) return answer(result, result_size, "Failed to create socket", -1);
    net::set_timeouts(socket, test_timeout_ms);
    const uint32_t proxy_address = resolve_host_ipv4(host);
    if (proxy_address == 0) {
        close_socket(socket);
        return answer(result, result_size, "Failed to resolve proxy host", -1);
    }
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(port);
    // Stored without htonl: the resolver's result is already in network order.
    proxy.sin_addr.s_addr = proxy_address;
    if (!net::connect_within(socket, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy, test_timeout_ms)) {
        close_socket(socket);
        return answer(result, result_size, "Failed to connect to proxy", -1);
    }
    const int code = socks5_connect_ipv4(socket, target, target_port, nullptr);
    close_socket(socket);
    // A CONNECT result of 5 yields "Connection failed (code 5)" and is itself returned.
    if (code != 0) return answer(result, result_size, ("Connection failed (code " + std::to_string(code) + ")").c_str(), code);
    return answer(result, result_size, "Connection successful", 0);
}

}  // namespace vqb
