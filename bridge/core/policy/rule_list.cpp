#include "policy/rule_list.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/linked_chain.h"
#include "base/no_destructor.h"
#include "base/text_copy.h"
#include "runtime/locks.h"
#include "runtime/log_message.h"
#include "runtime/setting_values.h"

namespace vqb {

namespace {

constexpr size_t max_list_text = 65536;

std::atomic<bool> g_rules_active{false};
std::atomic<uint32_t> g_next_rule_id{1};

std::unique_ptr<proxy_rule>& head() {
    static no_destructor<std::unique_ptr<proxy_rule>> instance;
    return *instance;
}

std::unique_ptr<proxy_rule>* find_link(uint32_t id) {
    std::unique_ptr<proxy_rule>* link = &head();
    while (*link && (*link)->id != id) link = &(*link)->next;
    return *link ? link : nullptr;
}

proxy_rule* find_rule(uint32_t id) {
    std::unique_ptr<proxy_rule>* link = find_link(id);
    return link ? link->get() : nullptr;
}

// Heap copy of a hosts or ports text; `fallback` stands in for an empty one.
std::unique_ptr<char[]> list_copy(const char* text, const char* fallback) {
    return heap_copy(is_empty_text(text) ? fallback : text, max_list_text);
}

bool set_enabled(uint32_t id, int32_t enabled) {
    if (id == 0) return false;
    {
        std::unique_lock lock(rules_lock());
        proxy_rule* rule = find_rule(id);
        if (rule == nullptr) return false;
        rule->enabled = enabled;
        update_rules_active_locked();
    }
    log_message(enabled ? "Enabled rule ID: %u" : "Disabled rule ID: %u", id);
    return true;
}

}  // namespace

const proxy_rule* first_rule_locked() { return head().get(); }

bool rules_active() { return g_rules_active.load(std::memory_order_acquire); }

void update_rules_active_locked() {
    bool active = doh_addresses_present_locked();
    for (const proxy_rule* r = head().get(); !active && r != nullptr; r = r->next.get()) active = r->enabled != 0;
    g_rules_active.store(active, std::memory_order_release);
}

void update_rules_active() {
    std::shared_lock lock(rules_lock());
    update_rules_active_locked();
}

void free_all_rules() {
    std::unique_ptr<proxy_rule> all;
    {
        std::unique_lock lock(rules_lock());
        all = std::move(head());
        update_rules_active_locked();
    }
    free_chain(std::move(all));
}

uint32_t add_rule(const char* process, const char* hosts, const char* ports, int32_t protocol, int32_t action, uint32_t proxy_config_id) {
    if (is_empty_text(process)) return 0;
    std::unique_ptr<proxy_rule> rule(new (std::nothrow) proxy_rule);
    if (rule == nullptr) return 0;
    rule->id = g_next_rule_id.fetch_add(1, std::memory_order_relaxed);
    copy_into(rule->process, process);
    rule->protocol = protocol;
    rule->proxy_config_id = proxy_config_id;
    rule->hosts = list_copy(hosts, "*");
    rule->ports = list_copy(ports, "*");
    if (rule->hosts == nullptr || rule->ports == nullptr) return 0;
    rule->action = action;
    const uint32_t id = rule->id;
    std::unique_lock lock(rules_lock());
    std::unique_ptr<proxy_rule>* tail = &head();
    while (*tail) tail = &(*tail)->next;
    *tail = std::move(rule);
    update_rules_active_locked();
    return id;
}

int32_t enable_rule(uint32_t rule_id) { return set_enabled(rule_id, 1); }

int32_t disable_rule(uint32_t rule_id) { return set_enabled(rule_id, 0); }

int32_t delete_rule(uint32_t rule_id) {
    if (rule_id == 0) return 0;
    std::unique_ptr<proxy_rule> removed;
    {
        std::unique_lock lock(rules_lock());
        std::unique_ptr<proxy_rule>* link = find_link(rule_id);
        if (link == nullptr) return 0;
        removed = std::move(*link);
        *link = std::move(removed->next);
        update_rules_active_locked();
    }
    log_message("Deleted rule ID: %u", rule_id);
    return 1;
}

int32_t edit_rule(uint32_t rule_id, const char* process, const char* hosts, const char* ports, int32_t protocol, int32_t action, uint32_t proxy_config_id) {
    if (rule_id == 0 || process == nullptr || hosts == nullptr || ports == nullptr) return 0;
    // Every copy is made before the rule is touched: an edit that fails for
    // want of memory leaves the rule exactly as it was.
    std::unique_ptr<char[]> new_hosts = list_copy(hosts, "");
    std::unique_ptr<char[]> new_ports = list_copy(ports, "");
    if (new_hosts == nullptr || new_ports == nullptr) return 0;
    {
        std::unique_lock lock(rules_lock());
        proxy_rule* rule = find_rule(rule_id);
        if (rule == nullptr) return 0;
        copy_into(rule->process, process);
        rule->hosts.swap(new_hosts);
        rule->ports.swap(new_ports);
        rule->protocol = protocol;
        rule->action = action;
        rule->proxy_config_id = proxy_config_id;
        update_rules_active_locked();
    }
    log_message("Updated rule ID: %u (ProxyConfigId: %u)", rule_id, proxy_config_id);
    return 1;
}

uint32_t get_rule_position(uint32_t rule_id) {
    if (rule_id == 0) return 0;
    std::shared_lock lock(rules_lock());
    uint32_t position = 1;
    for (const proxy_rule* r = head().get(); r != nullptr; r = r->next.get(), ++position)
        if (r->id == rule_id) return position;
    return 0;
}

int32_t move_rule_to_position(uint32_t rule_id, uint32_t position) {
    if (rule_id == 0 || position == 0) return 0;
    {
        std::unique_lock lock(rules_lock());
        std::unique_ptr<proxy_rule>* link = find_link(rule_id);
        if (link == nullptr) return 0;
        std::unique_ptr<proxy_rule> rule = std::move(*link);
        *link = std::move(rule->next);
        std::unique_ptr<proxy_rule>* slot = &head();
        for (uint32_t i = 1; i < position && *slot; ++i) slot = &(*slot)->next;
        rule->next = std::move(*slot);
        *slot = std::move(rule);
    }
    log_message("Moved rule ID %u to position %u", rule_id, position);
    return 1;
}

}  // namespace vqb
