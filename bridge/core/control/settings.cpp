#include "control/settings.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/text_copy.h"
#include "engine/report_list.h"
#include "policy/rule_list.h"
#include "runtime/locks.h"
#include "runtime/setting_values.h"

namespace vqb {

namespace {
constexpr size_t max_doh_addresses = 65536;
}  // namespace

void set_localhost_via_proxy(int32_t enabled) { store_localhost_via_proxy(enabled != 0); }

void set_capture_loopback(int32_t enabled) { store_capture_loopback(enabled != 0); }

void set_block_stun(int32_t enabled, const char* processes) { store_block_stun(enabled != 0, processes); }

void set_block_doh(const char* addresses, const char* processes) {
    // The copy is made before the lock is taken; without memory the list is
    // left unset, as an allocation failure leaves every other table.
    std::unique_ptr<char[]> copy = is_empty_text(addresses) ? nullptr : heap_copy(addresses, max_doh_addresses);
    std::unique_ptr<char[]> previous;
    {
        std::unique_lock lock(rules_lock());
        previous = replace_doh_block_locked(std::move(copy), processes);
        update_rules_active_locked();
    }
}

void set_socks5_app_info(int32_t enabled) { store_socks5_app_info(enabled != 0); }

void set_traffic_logging_enabled(int32_t enabled) {
    store_traffic_logging(enabled != 0);
    if (enabled == 0) report_list_clear();
}

void set_whitelist_processes(const char* processes) { store_whitelist(processes); }

}  // namespace vqb
