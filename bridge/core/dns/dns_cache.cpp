#include "dns/dns_cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/no_destructor.h"
#include "runtime/locks.h"
#include "runtime/tick_clock.h"

namespace vqb {
namespace {

constexpr size_t dns_bucket_count = 1024;
constexpr uint64_t host_ttl_cap_ms = 300'000;

std::atomic<uint64_t> g_use_counter{0};
uint64_t next_stamp() { return ++g_use_counter; }

uint32_t fnv1a(const uint8_t* bytes, size_t length) {
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 0x01000193u;
    return h;
}

// One bucketed table of singly linked entries with a least-recently-used
// eviction when it is full. Entry has `next`, `use_stamp`.
template <typename Entry>
struct chained_table {
    std::array<Entry*, dns_bucket_count> buckets{};
    uint32_t count = 0;

    void evict_lru() {
        while (count >= dns_table_limit) {
            Entry** oldest = nullptr;
            for (Entry*& head : buckets)
                for (Entry** link = &head; *link; link = &(*link)->next)
                    if (!oldest || (*link)->use_stamp < (*oldest)->use_stamp) oldest = link;
            if (!oldest) return;
            unlink(oldest);
        }
    }
    void unlink(Entry** link) {
        Entry* gone = *link;
        *link = gone->next;
        delete gone;
        --count;
    }
    void link_head(size_t bucket, Entry* e) {
        e->next = buckets[bucket];
        buckets[bucket] = e;
        ++count;
    }
    void clear() {
        for (Entry*& head : buckets)
            while (head) unlink(&head);
        count = 0;
    }
};

struct reverse_v4_entry {
    uint8_t address[4];
    char name[dns_name_size];
    uint64_t expiry;
    uint64_t use_stamp;
    reverse_v4_entry* next;
};
struct reverse_v6_entry {
    uint8_t address[16];
    char name[dns_name_size];
    uint64_t expiry;
    uint64_t use_stamp;
    reverse_v6_entry* next;
};

struct dns_tables {
    chained_table<dns_host_entry> hosts;
    chained_table<reverse_v4_entry> reverse_v4;
    chained_table<reverse_v6_entry> reverse_v6;
};

dns_tables& dns_cache_tables() {
    static no_destructor<dns_tables> t;
    return *t;
}

size_t host_bucket(const char* lower) {
    return fnv1a(reinterpret_cast<const uint8_t*>(lower), std::strlen(lower)) & 0x3FF;
}
size_t v4_bucket(const uint8_t* a) {
    uint32_t le;
    le = uint32_t{a[0]} | uint32_t{a[1]} << 8 | uint32_t{a[2]} << 16 | uint32_t{a[3]} << 24;
    return static_cast<uint32_t>(le * 0x9E3779B1u) >> 22;
}
size_t v6_bucket(const uint8_t* a) { return fnv1a(a, 16) & 0x3FF; }

void copy_name(char (&to)[dns_name_size], const char* from) {
    const size_t n = std::min(std::strlen(from), dns_name_size - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

uint64_t host_expiry(uint32_t ttl) {
    const uint64_t ms = ttl >= 1 && ttl <= 300 ? uint64_t{ttl} * 1000 : host_ttl_cap_ms;
    return tick_ms() + ms;
}

// Cache lock held.
dns_host_entry* find_host(const char* lower) {
    for (dns_host_entry* e = dns_cache_tables().hosts.buckets[host_bucket(lower)]; e; e = e->next)
        if (dns_names_equal(e->name, lower)) return e;
    return nullptr;
}

dns_host_entry* find_or_add_host(const char* lower) {
    if (dns_host_entry* e = find_host(lower)) return e;
    auto& hosts = dns_cache_tables().hosts;
    hosts.evict_lru();
    auto* e = new (std::nothrow) dns_host_entry{};
    if (!e) return nullptr;
    copy_name(e->name, lower);
    e->use_stamp = next_stamp();
    hosts.link_head(host_bucket(lower), e);
    return e;
}

void remove_records(dns_host_entry& e, uint16_t type, bool empty) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < e.record_count; ++i)
        if (!(e.records[i].type == type && (e.records[i].empty != 0) == empty)) e.records[kept++] = e.records[i];
    e.record_count = kept;
}

bool lower_copy(const char* name, uint16_t type, char (&lower)[dns_name_size]) {
    if (!name || !*name || (type != dns_type_a && type != dns_type_aaaa)) return false;
    copy_name(lower, name);
    dns_lower(lower);
    return true;
}

bool same_record(const dns_record& a, const dns_record& b) {
    if (a.type != b.type || a.empty != b.empty || a.ipv6 != b.ipv6) return false;
    if (a.empty) return true;
    return a.ipv6 ? std::memcmp(a.v6, b.v6, 16) == 0 : std::memcmp(a.v4, b.v4, 4) == 0;
}

// An address and "no records of this type" exclude each other: storing one
// removes the other kind of the same type. A record already held only has its
// TTL renewed; one more than an entry holds is dropped.
void put_host_record(const char* name, dns_record record) {
    char lower[dns_name_size];
    if (!lower_copy(name, record.type, lower)) return;
    std::lock_guard lock(dns_cache_lock());
    dns_host_entry* e = find_or_add_host(lower);
    if (!e) return;
    e->use_stamp = next_stamp();
    remove_records(*e, record.type, record.empty == 0);
    record.expiry = host_expiry(record.ttl);
    for (uint32_t i = 0; i < e->record_count; ++i) {
        dns_record& held = e->records[i];
        if (same_record(held, record)) {
            held.ttl = record.ttl;
            held.expiry = record.expiry;
            return;
        }
    }
    if (e->record_count < dns_records_per_host) e->records[e->record_count++] = record;
}

template <typename Entry, size_t N>
void reverse_put(chained_table<Entry>& table, size_t bucket, const uint8_t* address, const char* name, uint32_t ttl) {
    const uint64_t expiry = tick_ms() + uint64_t{ttl} * 1000 + 300'000;
    std::lock_guard lock(dns_cache_lock());
    for (Entry* e = table.buckets[bucket]; e; e = e->next)
        if (std::memcmp(e->address, address, N) == 0) {
            copy_name(e->name, name);
            e->expiry = expiry;
            e->use_stamp = next_stamp();
            return;
        }
    table.evict_lru();
    auto* e = new (std::nothrow) Entry{};
    if (!e) return;
    std::memcpy(e->address, address, N);
    copy_name(e->name, name);
    e->expiry = expiry;
    e->use_stamp = next_stamp();
    table.link_head(bucket, e);
}

template <typename Entry, size_t N>
bool reverse_get(chained_table<Entry>& table, size_t bucket, const uint8_t* address, std::span<char, 256> name) {
    const uint64_t now = tick_ms();
    std::lock_guard lock(dns_cache_lock());
    for (Entry** link = &table.buckets[bucket]; *link;) {
        if ((*link)->expiry <= now)
            table.unlink(link);
        else
            link = &(*link)->next;
    }
    for (Entry* e = table.buckets[bucket]; e; e = e->next)
        if (std::memcmp(e->address, address, N) == 0) {
            std::memcpy(name.data(), e->name, dns_name_size);
            e->use_stamp = next_stamp();
            return true;
        }
    return false;
}

}  // namespace

void dns_host_put_address(const char* name, uint16_t type, uint32_t ttl, bool ipv6, const uint8_t* v4,
                          const uint8_t* v6) {
    dns_record r{};
    r.type = type;
    r.ttl = ttl;
    r.ipv6 = ipv6 ? 1 : 0;
    if (v4) std::memcpy(r.v4, v4, 4);
    if (ipv6 && v6) std::memcpy(r.v6, v6, 16);
    put_host_record(name, r);
}

void dns_host_put_empty(const char* name, uint16_t type, uint32_t ttl) {
    dns_record r{};
    r.type = type;
    r.ttl = ttl;
    r.ipv6 = type == dns_type_aaaa ? 1 : 0;
    r.empty = 1;
    put_host_record(name, r);
}

bool dns_host_get(const char* name, uint16_t qtype, dns_host_entry& out) {
    char lower[dns_name_size];
    if (!lower_copy(name, qtype, lower)) return false;
    out = dns_host_entry{};
    copy_name(out.name, lower);
    const uint64_t now = tick_ms();
    std::lock_guard lock(dns_cache_lock());
    auto& hosts = dns_cache_tables().hosts;
    for (dns_host_entry** link = &hosts.buckets[host_bucket(lower)]; *link;) {
        dns_host_entry& e = **link;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < e.record_count; ++i)
            if (e.records[i].expiry > now) e.records[kept++] = e.records[i];
        e.record_count = kept;
        if (kept == 0)
            hosts.unlink(link);
        else
            link = &e.next;
    }
    dns_host_entry* e = find_host(lower);
    if (!e) return false;
    e->use_stamp = next_stamp();
    for (uint32_t i = 0; i < e->record_count && out.record_count < dns_records_per_host; ++i)
        if (e->records[i].type == qtype && e->records[i].expiry > now) out.records[out.record_count++] = e->records[i];
    return out.record_count > 0;
}

void dns_reverse_put_v4(const uint8_t* address, const char* name, uint32_t ttl) {
    reverse_put<reverse_v4_entry, 4>(dns_cache_tables().reverse_v4, v4_bucket(address), address, name, ttl);
}
void dns_reverse_put_v6(const uint8_t* address, const char* name, uint32_t ttl) {
    reverse_put<reverse_v6_entry, 16>(dns_cache_tables().reverse_v6, v6_bucket(address), address, name, ttl);
}

bool dns_reverse_get_v4(uint32_t address, std::span<char, 256> name) {
    uint8_t a[4];
    std::memcpy(a, &address, 4);
    return reverse_get<reverse_v4_entry, 4>(dns_cache_tables().reverse_v4, v4_bucket(a), a, name);
}
bool dns_reverse_get_v6(const ip_address& address, std::span<char, 256> name) {
    return reverse_get<reverse_v6_entry, 16>(dns_cache_tables().reverse_v6, v6_bucket(address.data()), address.data(), name);
}

void dns_cache_clear() {
    std::lock_guard lock(dns_cache_lock());
    dns_cache_tables().hosts.clear();
    dns_cache_tables().reverse_v4.clear();
    dns_cache_tables().reverse_v6.clear();
    g_use_counter = 0;
}

uint32_t dns_host_count() {
    std::lock_guard lock(dns_cache_lock());
    return dns_cache_tables().hosts.count;
}

}  // namespace vqb
