#include "runtime/settings.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/no_destructor.h"
#include "base/text_copy.h"
#include "engine/report_list.h"
#include "policy/rule_list.h"
#include "runtime/locks.h"

namespace vqb {

namespace {

std::atomic<bool> g_localhost_via_proxy{false};
std::atomic<bool> g_capture_loopback{true};
std::atomic<bool> g_stun_blocking{false};
std::atomic<bool> g_socks5_app_info{false};
std::atomic<bool> g_traffic_logging{true};
std::atomic<uint32_t> g_own_process_id{0};

constexpr size_t max_doh_addresses = 65536;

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

void set_localhost_via_proxy(int32_t enabled) {
    g_localhost_via_proxy.store(enabled != 0, std::memory_order_relaxed);
}

void set_capture_loopback(int32_t enabled) {
    g_capture_loopback.store(enabled != 0, std::memory_order_relaxed);
}

void set_block_stun(int32_t enabled, const char* processes) {
    std::unique_lock lock(rules_lock());
    g_stun_blocking.store(enabled != 0, std::memory_order_relaxed);
    copy_into(lists().stun, enabled != 0 ? processes : nullptr);
}

void set_block_doh(const char* addresses, const char* processes) {
    // The copy is made before the lock is taken; without memory the list is
    // left unset, as an allocation failure leaves every other table.
    std::unique_ptr<char[]> copy = is_empty_text(addresses) ? nullptr : heap_copy(addresses, max_doh_addresses);
    std::unique_ptr<char[]> previous;
    {
        std::unique_lock lock(rules_lock());
        previous = std::move(lists().doh_addresses);
        lists().doh_addresses = std::move(copy);
        copy_into(lists().doh, processes);
        update_rules_active_locked();
    }
}

void set_socks5_app_info(int32_t enabled) {
    g_socks5_app_info.store(enabled != 0, std::memory_order_relaxed);
}

void set_traffic_logging_enabled(int32_t enabled) {
    g_traffic_logging.store(enabled != 0, std::memory_order_relaxed);
    if (enabled == 0) report_list_clear();
}

void set_whitelist_processes(const char* processes) {
    std::unique_lock lock(rules_lock());
    copy_into(lists().whitelist, processes);
}

}  // namespace vqb
