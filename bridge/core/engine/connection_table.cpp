#include "engine/connection_table.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "base/linked_chain.h"
#include "base/no_destructor.h"
#include "runtime/locks.h"
#include "runtime/log_message.h"
#include "runtime/tick_clock.h"

namespace vqb {

namespace {

constexpr size_t connection_bucket_count = 4096;

struct connection_entry {
    connection_info info;
    // Both written holding the lock only shared. The time ages the entry out;
    // the place in the order of use (unique, unlike a millisecond) decides
    // which destination the limit forgets and which flow a reply finds.
    std::atomic<uint64_t> last_activity{0};
    std::atomic<uint64_t> last_use{0};
    std::unique_ptr<connection_entry> next;
};

using bucket_array = std::array<std::unique_ptr<connection_entry>, connection_bucket_count>;

struct table_state {
    bucket_array buckets;
    std::atomic<uint64_t> uses{0};
    // When the last UDP destination was evicted (0: none since the table was
    // emptied); written under the lock held exclusively.
    uint64_t last_eviction_ms = 0;
};

table_state& connection_state() {
    static no_destructor<table_state> instance;
    return *instance;
}

bucket_array& buckets() { return connection_state().buckets; }

std::unique_ptr<connection_entry>& bucket_of(uint16_t port) { return buckets()[port % connection_bucket_count]; }

size_t address_length(ip_family family) { return family == ip_family::v4 ? 4 : 16; }

bool goes_to(const connection_info& info, const udp_peer& to) {
    return info.family == to.family && info.real_port == to.port &&
           std::equal(to.address.begin(), to.address.begin() + address_length(to.family),
                      info.real_destination.begin());
}

bool same_port(const connection_info& info, transport proto, uint16_t port) {
    return info.port == port && info.proto == proto;
}

// TCP: one entry per port; UDP: one per port and destination.
bool same_key(const connection_info& info, const connection_info& key) {
    return same_port(info, key.proto, key.port) &&
           (key.proto == transport::tcp || goes_to(info, {key.family, key.real_destination, key.real_port}));
}

auto udp_flow_of(uint16_t port, const udp_peer& destination) {
    return [port, &destination](const connection_info& info) {
        return same_port(info, transport::udp, port) && goes_to(info, destination);
    };
}

bool family_passes(const connection_info& info, family_filter filter) {
    return filter == family_filter::either || (filter == family_filter::v6_only) == (info.family == ip_family::v6);
}

template <typename Pred>
connection_entry* find_locked(uint16_t port, Pred pred) {
    for (connection_entry* e = bucket_of(port).get(); e; e = e->next.get())
        if (pred(e->info)) return e;
    return nullptr;
}

void mark(connection_entry& e, uint64_t now) {
    e.last_activity.store(now, std::memory_order_relaxed);
    e.last_use.store(connection_state().uses.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void mark(connection_entry& e) { mark(e, tick_ms()); }

uint64_t use_of(const connection_entry& e) { return e.last_use.load(std::memory_order_relaxed); }

std::optional<connection_info> copy_of(connection_entry* e, lookup_counts counts) {
    if (e == nullptr) return std::nullopt;
    if (counts == lookup_counts::as_activity || (counts == lookup_counts::as_activity_when_proxied && !e->info.direct))
        mark(*e);
    return e->info;
}

// With the port at its limit of destinations, unlinks and returns its least
// recently used one; otherwise nothing.
std::unique_ptr<connection_entry> unlink_least_recent_if_full(uint16_t port) {
    size_t count = 0;
    std::unique_ptr<connection_entry>* oldest = nullptr;
    for (std::unique_ptr<connection_entry>* link = &bucket_of(port); *link; link = &(*link)->next) {
        if (!same_port((*link)->info, transport::udp, port)) continue;
        ++count;
        if (oldest == nullptr || use_of(**link) < use_of(**oldest)) oldest = link;
    }
    if (count < max_udp_destinations) return nullptr;
    std::unique_ptr<connection_entry> victim = std::move(*oldest);
    *oldest = std::move(victim->next);
    return victim;
}

// Whether an eviction at `now` starts a burst: the first since the table was
// emptied or since evictions paused for the idle limit.
bool starts_eviction_burst(uint64_t now) {
    uint64_t& last = connection_state().last_eviction_ms;
    const bool starts = last == 0 || elapsed_ms(now, last) > connection_idle_limit_ms;
    last = now;
    return starts;
}

}  // namespace

std::optional<connection_info> find_connection(transport proto, uint16_t port, family_filter filter,
                                               lookup_counts counts) {
    std::shared_lock lock(connection_lock());
    return copy_of(find_locked(port,
                               [&](const connection_info& info) {
                                   return same_port(info, proto, port) && !info.direct && family_passes(info, filter);
                               }),
                   counts);
}

std::optional<connection_info> find_udp_flow(uint16_t port, const udp_peer& destination, lookup_counts counts) {
    std::shared_lock lock(connection_lock());
    return copy_of(find_locked(port, udp_flow_of(port, destination)), counts);
}

std::optional<connection_info> find_latest_connection(transport proto,
                                                      const std::function<bool(const connection_info&)>& match) {
    std::shared_lock lock(connection_lock());
    const connection_entry* best = nullptr;
    for (const std::unique_ptr<connection_entry>& head : buckets())
        for (const connection_entry* e = head.get(); e; e = e->next.get()) {
            if (e->info.proto != proto || e->info.direct || !match(e->info)) continue;
            if (best == nullptr || use_of(*e) > use_of(*best)) best = e;
        }
    if (best == nullptr) return std::nullopt;
    return best->info;
}

void mark_active(const connection_info& flow) {
    std::shared_lock lock(connection_lock());
    if (connection_entry* e = find_locked(flow.port, [&](const connection_info& i) { return same_key(i, flow); }))
        mark(*e);
}

bool has_connection(transport proto, uint16_t port) {
    std::shared_lock lock(connection_lock());
    return find_locked(port, [&](const connection_info& info) { return same_port(info, proto, port); }) != nullptr;
}

void remove_connection(transport proto, uint16_t port) {
    std::unique_ptr<connection_entry> removed;
    {
        std::unique_lock lock(connection_lock());
        removed = unlink_if(&bucket_of(port), [&](const connection_entry& e) { return same_port(e.info, proto, port); });
    }
    free_chain(std::move(removed));
}

void write_connection_entry(const connection_info& info) {
    const uint64_t now = tick_ms();
    std::unique_ptr<connection_entry> evicted;
    bool burst = false;
    {
        std::unique_lock lock(connection_lock());
        if (connection_entry* e = find_locked(info.port, [&](const connection_info& i) { return same_key(i, info); })) {
            connection_info& stored = e->info;
            stored.family = info.family;
            stored.client_address = info.client_address;
            stored.real_destination = info.real_destination;
            stored.real_port = info.real_port;
            stored.config_id = info.config_id;
            stored.direct = info.direct;
            if (info.process_name[0] != '\0')
                std::copy(std::begin(info.process_name), std::end(info.process_name), stored.process_name);
            return;
        }
        std::unique_ptr<connection_entry> entry(new (std::nothrow) connection_entry);
        if (entry == nullptr) return;
        entry->info = info;
        mark(*entry, now);
        if (info.proto == transport::udp) {
            evicted = unlink_least_recent_if_full(info.port);
            burst = evicted != nullptr && starts_eviction_burst(now);
        }
        std::unique_ptr<connection_entry>& bucket = bucket_of(info.port);
        entry->next = std::move(bucket);
        bucket = std::move(entry);
    }
    evicted.reset();
    if (burst)
        log_message("UDP port %u sends to more than %u destinations: the least recently used are forgotten",
                    unsigned{info.port}, static_cast<unsigned>(max_udp_destinations));
}

void sweep_connections(uint64_t max_idle_ms) {
    const uint64_t now = tick_ms();
    sweep_buckets(buckets(), connection_lock(), [&](const connection_entry& e) {
        return elapsed_ms(now, e.last_activity.load(std::memory_order_relaxed)) > max_idle_ms;
    });
}

void clear_connections() {
    sweep_buckets(buckets(), connection_lock(), [](const connection_entry&) { return true; });
    std::unique_lock lock(connection_lock());
    connection_state().last_eviction_ms = 0;
}

}  // namespace vqb
