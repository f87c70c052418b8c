#include "runtime/setting_values.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/no_destructor.h"
#include "base/text_copy.h"
#include "runtime/locks.h"

namespace vqb {

namespace {

std::atomic<bool> g_localhost_via_proxy{false};
std::atomic<bool> g_capture_loopback{true};
std::atomic<bool> g_stun_blocking{false};
std::atomic<bool> g_socks5_app_info{false};
std::atomic<bool> g_traffic_logging{true};
std::atomic<uint32_t> g_own_process_id{0};

// Guarded by the rules lock.
struct process_lists {
    char stun[1024] = "";
    char whitelist[1024] = "";
    char doh[1024] = "";
    std::unique_ptr<char[]> doh_addresses;
};

process_lists& lists() {
    static no_destructor<process_lists> instance;
    return *instance;
}

}  // namespace

bool localhost_via_proxy() { return g_localhost_via_proxy.load(std::memory_order_relaxed); }
bool capture_loopback() { return g_capture_loopback.load(std::memory_order_relaxed); }
bool stun_blocking() { return g_stun_blocking.load(std::memory_order_relaxed); }
bool socks5_app_info() { return g_socks5_app_info.load(std::memory_order_relaxed); }
bool traffic_logging() { return g_traffic_logging.load(std::memory_order_relaxed); }

const char* stun_processes_locked() { return lists().stun; }
const char* whitelist_locked() { return lists().whitelist; }
const char* doh_processes_locked() { return lists().doh; }
const char* doh_addresses_locked() { return lists().doh_addresses.get(); }
bool doh_addresses_present_locked() { return !is_empty_text(lists().doh_addresses.get()); }

uint32_t own_process_id() { return g_own_process_id.load(std::memory_order_relaxed); }
void set_own_process_id(uint32_t pid) { g_own_process_id.store(pid, std::memory_order_relaxed); }

void store_localhost_via_proxy(bool enabled) { g_localhost_via_proxy.store(enabled, std::memory_order_relaxed); }
void store_capture_loopback(bool enabled) { g_capture_loopback.store(enabled, std::memory_order_relaxed); }
void store_socks5_app_info(bool enabled) { g_socks5_app_info.store(enabled, std::memory_order_relaxed); }
void store_traffic_logging(bool enabled) { g_traffic_logging.store(enabled, std::memory_order_relaxed); }

void store_block_stun(bool enabled, const char* processes) {
    std::unique_lock lock(rules_lock());
    g_stun_blocking.store(enabled, std::memory_order_relaxed);
    copy_into(lists().stun, enabled ? processes : nullptr);
}

void store_whitelist(const char* processes) {
    std::unique_lock lock(rules_lock());
    copy_into(lists().whitelist, processes);
}

std::unique_ptr<char[]> replace_doh_block_locked(std::unique_ptr<char[]> addresses, const char* processes) {
    std::unique_ptr<char[]> previous = std::move(lists().doh_addresses);
    lists().doh_addresses = std::move(addresses);
    copy_into(lists().doh, processes);
    return previous;
}

}  // namespace vqb
