/*
 * Finds the process behind a local endpoint and that process's image path, asking the system's
 * tables only when a cache has no fresh answer. An IPv4 lookup goes through the PID cache, then
 * the fetched rows, and stores the owner it finds; IPv6 lookups read the rows each time. Both
 * caches are arrays of hash buckets with linked entries, guarded by different locks, and neither
 * lock is held while the system is queried. A process id of 0 stands for "no owner" throughout,
 * which is why it is never stored. The source of the tables can be replaced at run time through
 * one atomic pointer.
 */
#include "owner/owner_lookup.h"

#include <array>
#include <atomic>
#include <cstring>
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

constexpr uint64_t pid_cache_valid_ms = 30000;
constexpr uint64_t process_name_valid_ms = 120000;
constexpr uint32_t system_process_id = 4;

// Address, port and protocol together are the key; `time` is when the owner was last stored, and
// age is judged on reading.
struct pid_cache_entry {
    uint32_t address = 0;
    uint16_t port = 0;
    uint32_t pid = 0;
    uint64_t time = 0;
    transport protocol = transport::tcp;
    std::unique_ptr<pid_cache_entry> next;
};

// Unlike a PID entry, this one stores the moment it ends, not the moment it was stored.
struct process_name_entry {
    uint32_t pid = 0;
    char path[1024] = "";
    uint64_t expiry = 0;
    std::unique_ptr<process_name_entry> next;
};

// The PID cache lives under the connection lock; the name cache has its own.
struct caches {
    std::array<std::unique_ptr<pid_cache_entry>, 1024> pid_buckets;
    std::shared_mutex name_lock;
    std::array<std::unique_ptr<process_name_entry>, 256> name_buckets;
};

caches& owner_caches() {
    static no_destructor<caches> instance;
    return *instance;
}

std::atomic<owner_tables*> g_tables{nullptr};

owner_tables& owner_tables_in_use() {
    // Pairs with the release store in set_owner_tables, so a thread that sees the new pointer also
    // sees the object behind it fully set up. The pointer is not owned: the object must outlive
    // every lookup that uses it.
    owner_tables* t = g_tables.load(std::memory_order_acquire);
    return t ? *t : platform_owner_tables();
}

// The address as it lies in memory, modulo 1024: first octet + 256 x (second mod 4).
size_t pid_bucket(uint32_t address) {
    uint8_t o[4];
    std::memcpy(o, &address, 4);
    return o[0] + 256u * (o[1] % 4u);
}

template <typename Row, typename Fetch>
bool fetch_rows(std::vector<Row>& rows, Fetch fetch) {
    try {
        return fetch(rows);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// A closed connection leaves a row without a process id behind; a live
// socket on the same endpoint is the owner, wherever its row lies.
template <typename Row, typename Pred>
uint32_t first_owner(const std::vector<Row>& rows, Pred matches) {
    for (const Row& row : rows)
        if (row.pid != 0 && matches(row)) return row.pid;
    return 0;
}

uint32_t lookup_v4(transport protocol, uint32_t address, uint16_t port) {
    // 0 from the cache means absent or expired, and both lead to a fresh fetch.
    if (const uint32_t cached = pid_cache_get(address, port, protocol)) return cached;
    std::vector<owner_row_v4> rows;
    if (!fetch_rows(rows, [&](auto& r) { return owner_tables_in_use().fetch_v4(protocol, port, r); })) return 0;
    uint32_t pid = first_owner(rows, [&](const owner_row_v4& r) { return r.address == address && r.port == port; });
    // A datagram socket bound to 0.0.0.0 owns what leaves any local address.
    if (pid == 0 && protocol == transport::udp)
        pid = first_owner(rows, [&](const owner_row_v4& r) { return r.address == 0 && r.port == port; });
    if (pid != 0) pid_cache_put(address, port, pid, protocol);
    return pid;
}

uint32_t lookup_v6(transport protocol, const uint8_t address[16], uint16_t port) {
    std::vector<owner_row_v6> rows;
    if (!fetch_rows(rows, [&](auto& r) { return owner_tables_in_use().fetch_v6(protocol, port, r); })) return 0;
    static constexpr ip_address any_address{};
    return first_owner(rows, [&](const owner_row_v6& r) {
        if (r.port != port) return false;
        if (std::memcmp(r.address.data(), address, 16) == 0) return true;
        // Only datagram sockets may match through [::]; a TCP row on it does not count as the
        // owner of a connection from a specific address.
        return protocol == transport::udp && r.address == any_address;
    });
}

}  // namespace

uint32_t lookup_pid_tcp4(uint32_t address, uint16_t port) { return lookup_v4(transport::tcp, address, port); }
uint32_t lookup_pid_udp4(uint32_t address, uint16_t port) { return lookup_v4(transport::udp, address, port); }
uint32_t lookup_pid_tcp6(const uint8_t address[16], uint16_t port) { return lookup_v6(transport::tcp, address, port); }
uint32_t lookup_pid_udp6(const uint8_t address[16], uint16_t port) { return lookup_v6(transport::udp, address, port); }

uint32_t pid_cache_get(uint32_t address, uint16_t port, transport protocol) {
    const uint64_t now = tick_ms();
    std::shared_lock lock(connection_lock());
    for (const pid_cache_entry* e = owner_caches().pid_buckets[pid_bucket(address)].get(); e; e = e->next.get()) {
        // The key occurs at most once, so the search ends here either way. An entry aged 29999 ms
        // still answers and one aged 30000 ms gives 0; it stays in the chain until it is stored
        // again or swept.
        if (e->address == address && e->port == port && e->protocol == protocol)
            return elapsed_ms(now, e->time) < pid_cache_valid_ms ? e->pid : 0;
    }
    return 0;
}

void pid_cache_put(uint32_t address, uint16_t port, uint32_t pid, transport protocol) {
    if (pid == 0) return;
    // The clock is read before waiting for the lock, here as in the reader and the sweep, so an
    // entry may carry a later time than the `now` it is compared with.
    const uint64_t now = tick_ms();
    std::unique_lock lock(connection_lock());
    std::unique_ptr<pid_cache_entry>& bucket = owner_caches().pid_buckets[pid_bucket(address)];
    // Updating in place keeps the key unique and restarts its 30 s.
    for (pid_cache_entry* e = bucket.get(); e; e = e->next.get()) {
        if (e->address == address && e->port == port && e->protocol == protocol) {
            e->pid = pid;
            e->time = now;
            return;
        }
    }
    std::unique_ptr<pid_cache_entry> entry(new (std::nothrow) pid_cache_entry);
    // Without memory the owner is merely not cached; the lookup that found it still returns it.
    if (entry == nullptr) return;
    entry->address = address;
    entry->port = port;
    entry->pid = pid;
    entry->time = now;
    entry->protocol = protocol;
    // The old chain must move into the entry before the entry becomes the head; the other way
    // round, the assignment would free the chain.
    entry->next = std::move(bucket);
    bucket = std::move(entry);
}

void pid_cache_sweep(uint64_t max_age_ms) {
    const uint64_t now = tick_ms();
    // Strictly older: with a limit of 10000, an entry aged exactly 10000 ms stays.
    sweep_buckets(owner_caches().pid_buckets, connection_lock(),
                  [&](const pid_cache_entry& e) { return elapsed_ms(now, e.time) > max_age_ms; });
}

void pid_cache_clear() {
    sweep_buckets(owner_caches().pid_buckets, connection_lock(), [](const pid_cache_entry&) { return true; });
}

bool get_process_path(uint32_t pid, std::span<char, 1024> out) {
    if (pid == 0) return false;
    // Answered without a query or a cache entry.
    if (pid == system_process_id) {
        std::strcpy(out.data(), "System");
        return true;
    }
    caches& c = owner_caches();
    // Process 1000 falls into bucket 1000 mod 256 = 232. Taking the reference needs no lock
    // because the array itself never moves; reading the chain does.
    std::unique_ptr<process_name_entry>& bucket = c.name_buckets[pid % c.name_buckets.size()];
    const uint64_t now = tick_ms();
    {
        std::shared_lock lock(c.name_lock);
        for (const process_name_entry* e = bucket.get(); e; e = e->next.get()) {
            if (e->pid == pid && e->expiry > now) {
                std::memcpy(out.data(), e->path, sizeof e->path);
                return true;
            }
        }
    }
    // Asked with no lock held, so a slow query does not hold up other threads' cache hits. A
    // failure is not cached and will be asked again.
    if (!owner_tables_in_use().process_image_path(pid, out)) return false;
    std::unique_lock lock(c.name_lock);
    // Searched again because another thread may have added the process since the shared lock was
    // released. An expired entry is found here too and is refreshed, not duplicated.
    process_name_entry* entry = bucket.get();
    while (entry && entry->pid != pid) entry = entry->next.get();
    if (entry == nullptr) {
        entry = new (std::nothrow) process_name_entry;
        // The path is already in `out`, so failing to cache it does not make the call fail.
        if (entry == nullptr) return true;
        entry->pid = pid;
        entry->next = std::move(bucket);
        // The bucket is empty after the move above, so this frees nothing and takes ownership of
        // the new entry.
        bucket.reset(entry);
    }
    std::memcpy(entry->path, out.data(), sizeof entry->path);
    // The clock is read anew so that the 120 s count from after the query, however long it took.
    entry->expiry = tick_ms() + process_name_valid_ms;
    return true;
}

void process_name_cache_clear() {
    sweep_buckets(owner_caches().name_buckets, owner_caches().name_lock, [](const process_name_entry&) { return true; });
}

void set_owner_tables(owner_tables* t) { g_tables.store(t, std::memory_order_release); }

}  // namespace vqb
