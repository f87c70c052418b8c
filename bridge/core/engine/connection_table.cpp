#include "engine/connection_table.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "base/linked_chain.h"
#include "base/no_destructor.h"
#include "runtime/locks.h"
#include "runtime/tick_clock.h"

namespace vqb {

namespace {

constexpr size_t bucket_count = 4096;

struct connection_entry {
    connection_info info;
    // Relays refresh it holding the lock only shared.
    std::atomic<uint64_t> last_activity{0};
    std::unique_ptr<connection_entry> next;
};

using bucket_array = std::array<std::unique_ptr<connection_entry>, bucket_count>;

bucket_array& buckets() {
    static no_destructor<bucket_array> instance;
    return *instance;
}

std::unique_ptr<connection_entry>& bucket_of(uint16_t port) { return buckets()[port % bucket_count]; }

bool same_key(const connection_info& info, transport proto, uint16_t port) {
    return info.port == port && info.proto == proto;
}

connection_entry* find_locked(transport proto, uint16_t port) {
    for (connection_entry* e = bucket_of(port).get(); e; e = e->next.get())
        if (same_key(e->info, proto, port)) return e;
    return nullptr;
}

}  // namespace

std::optional<connection_info> find_connection(transport proto, uint16_t port, family_filter filter) {
    std::shared_lock lock(connection_lock());
    connection_entry* e = find_locked(proto, port);
    if (e == nullptr) return std::nullopt;
    if (filter == family_filter::v6_only && e->info.family != ip_family::v6) return std::nullopt;
    if (filter == family_filter::v4_only && e->info.family != ip_family::v4) return std::nullopt;
    e->last_activity.store(tick_ms(), std::memory_order_relaxed);
    return e->info;
}

std::optional<connection_info> find_latest_connection(transport proto,
                                                      const std::function<bool(const connection_info&)>& match) {
    std::shared_lock lock(connection_lock());
    const connection_entry* best = nullptr;
    uint64_t best_activity = 0;
    for (const std::unique_ptr<connection_entry>& head : buckets())
        for (const connection_entry* e = head.get(); e; e = e->next.get()) {
            if (e->info.proto != proto || !match(e->info)) continue;
            const uint64_t activity = e->last_activity.load(std::memory_order_relaxed);
            if (best == nullptr || activity > best_activity) {
                best = e;
                best_activity = activity;
            }
        }
    if (best == nullptr) return std::nullopt;
    return best->info;
}

bool has_connection(transport proto, uint16_t port) {
    std::shared_lock lock(connection_lock());
    return find_locked(proto, port) != nullptr;
}

void remove_connection(transport proto, uint16_t port) {
    std::unique_ptr<connection_entry> removed;
    {
        std::unique_lock lock(connection_lock());
        removed = unlink_if(&bucket_of(port), [&](const connection_entry& e) { return same_key(e.info, proto, port); });
    }
    free_chain(std::move(removed));
}

void write_connection_entry(const connection_info& info) {
    const uint64_t now = tick_ms();
    std::unique_lock lock(connection_lock());
    if (connection_entry* e = find_locked(info.proto, info.port)) {
        connection_info& stored = e->info;
        stored.family = info.family;
        stored.client_address = info.client_address;
        stored.real_destination = info.real_destination;
        stored.real_port = info.real_port;
        stored.config_id = info.config_id;
        if (info.process_name[0] != '\0') std::copy(std::begin(info.process_name), std::end(info.process_name),
                                                    stored.process_name);
        return;
    }
    std::unique_ptr<connection_entry> entry(new (std::nothrow) connection_entry);
    if (entry == nullptr) return;
    entry->info = info;
    entry->last_activity.store(now, std::memory_order_relaxed);
    std::unique_ptr<connection_entry>& bucket = bucket_of(info.port);
    entry->next = std::move(bucket);
    bucket = std::move(entry);
}

void sweep_connections(uint64_t max_idle_ms) {
    const uint64_t now = tick_ms();
    sweep_buckets(buckets(), connection_lock(), [&](const connection_entry& e) {
        return elapsed_ms(now, e.last_activity.load(std::memory_order_relaxed)) > max_idle_ms;
    });
}

void clear_connections() {
    sweep_buckets(buckets(), connection_lock(), [](const connection_entry&) { return true; });
}

}  // namespace vqb
