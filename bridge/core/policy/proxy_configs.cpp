#include "policy/proxy_configs.h"

#include <array>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/no_destructor.h"
#include "base/text_copy.h"
#include "policy/pattern_match.h"
#include "runtime/locks.h"
#include "runtime/log_message.h"

namespace vqb {

namespace {

struct config_table {
    std::array<proxy_config, max_proxy_configs> slots;
    size_t count = 0;
    uint32_t next_id = 1;
};

config_table& proxy_config_table() {
    static no_destructor<config_table> instance;
    return *instance;
}

// Sockets of associations an edit or delete let go of. The UDP relay thread may
// be waiting on them in select: they are closed only by that thread (or once
// it has ended), never under its feet.
struct retired_sockets {
    std::mutex lock;
    std::vector<socket_handle> sockets;
};

retired_sockets& retired() {
    static no_destructor<retired_sockets> instance;
    return *instance;
}

void close_association(udp_association& a) {
    close_socket(a.control);
    close_socket(a.udp);
    a.control = invalid_socket;
    a.udp = invalid_socket;
    a.established = 0;
}

void retire_association(udp_association& a) {
    {
        std::lock_guard lock(retired().lock);
        for (socket_handle s : {a.control, a.udp})
            if (s != invalid_socket) retired().sockets.push_back(s);
    }
    a.control = invalid_socket;
    a.udp = invalid_socket;
    a.established = 0;
}

proxy_config* find_exact_locked(uint32_t id) {
    for (proxy_config& c : proxy_configs_locked())
        if (c.id == id) return &c;
    return nullptr;
}

}  // namespace

std::span<proxy_config> proxy_configs_locked() { return std::span(proxy_config_table().slots.data(), proxy_config_table().count); }

proxy_config* find_proxy_config_locked_mut(uint32_t id) {
    if (proxy_config* exact = find_exact_locked(id)) return exact;
    return proxy_config_table().count > 0 ? &proxy_config_table().slots[0] : nullptr;
}

const proxy_config* find_proxy_config_locked(uint32_t id) { return find_proxy_config_locked_mut(id); }

uint32_t resolve_host_ipv4(const char* host) {
    if (is_empty_text(host)) return 0;
    uint32_t address = 0;
    if (parse_dotted_ipv4(host, address) && address != 0) return address;
    switch (lookup_first_ipv4(host, address)) {
        case lookup_status::failed:
            log_message("Failed to resolve hostname: %s", host);
            return 0;
        case lookup_status::no_ipv4:
            log_message("No IPv4 address found for hostname: %s", host);
            return 0;
        case lookup_status::found:
            break;
    }
    uint8_t o[4];
    std::memcpy(o, &address, 4);
    log_message("Resolved %s to %d.%d.%d.%d", host, o[0], o[1], o[2], o[3]);
    return address;
}

void close_retired_associations() {
    std::vector<socket_handle> sockets;
    {
        std::lock_guard lock(retired().lock);
        sockets.swap(retired().sockets);
    }
    for (socket_handle s : sockets) close_socket(s);
}

void close_associations_locked() {
    for (proxy_config& c : proxy_configs_locked()) close_association(c.association);
    close_retired_associations();
}

void close_all_associations() {
    std::unique_lock lock(rules_lock());
    close_associations_locked();
}

// Name lookups run before the rules lock is taken, so a slow resolver never
// holds up the packet thread's decisions.
uint32_t add_proxy_config(int32_t type, const char* host, uint16_t port) {
    if (is_empty_text(host) || port == 0) return 0;
    if (type != proxy_type_socks5) {
        log_message("Rejected proxy config: only SOCKS5 is supported");
        return 0;
    }
    if (resolve_host_ipv4(host) == 0) return 0;
    {
        std::shared_lock lock(rules_lock());
        if (proxy_config_table().count == max_proxy_configs) return 0;
    }
    const uint32_t address = resolve_host_ipv4(host);
    std::unique_lock lock(rules_lock());
    config_table& t = proxy_config_table();
    if (t.count == max_proxy_configs) return 0;
    proxy_config& c = t.slots[t.count];
    c = proxy_config{};
    c.id = t.next_id++;
    c.port = port;
    copy_into(c.host, host);
    c.address = address;
    ++t.count;
    return c.id;
}

int32_t edit_proxy_config(uint32_t config_id, int32_t type, const char* host, uint16_t port) {
    if (is_empty_text(host) || port == 0) return 0;
    if (type != proxy_type_socks5) {
        log_message("Rejected proxy config edit: only SOCKS5 is supported");
        return 0;
    }
    const uint32_t address = resolve_host_ipv4(host);
    if (address == 0) return 0;
    char stored_host[256];
    {
        std::unique_lock lock(rules_lock());
        proxy_config* c = find_exact_locked(config_id);
        if (c == nullptr) return 0;
        retire_association(c->association);  // the last attempt time stays: re-association keeps its pace
        c->port = port;
        c->type = proxy_type_socks5;
        copy_into(c->host, host);
        c->address = address;
        std::memcpy(stored_host, c->host, sizeof stored_host);
    }
    log_message("Edited proxy config ID %u: socks5://%s:%u", config_id, stored_host, unsigned{port});
    return 1;
}

int32_t delete_proxy_config(uint32_t config_id) {
    {
        std::unique_lock lock(rules_lock());
        config_table& t = proxy_config_table();
        proxy_config* c = find_exact_locked(config_id);
        if (c == nullptr) return 0;
        retire_association(c->association);
        const size_t index = static_cast<size_t>(c - t.slots.data());
        for (size_t i = index; i + 1 < t.count; ++i) t.slots[i] = t.slots[i + 1];
        t.slots[--t.count] = proxy_config{};
    }
    log_message("Deleted proxy config ID %u", config_id);
    return 1;
}

}  // namespace vqb
