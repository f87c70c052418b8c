/*
 * Keeps DNS answers in memory in both directions: a folded name leads to its A and AAAA answers,
 * an address leads back to the name last stored for it. Entries sit in chained hash tables under
 * one mutex, and a shared use counter stamps them so that a full table gives up its least recently
 * used entry. The add, lookup, init, free and sweep functions take the mutex themselves, while the
 * insert and _locked functions expect the caller to hold it. Expired data goes when a lookup
 * visits its bucket or when the libev timer sweeps the tables.
 */
#include "dns/dns_cache.h"

#include <arpa/inet.h>
#include <ev.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "common/alloc.h"
#include "dns/dns_cache_store.h"
#include "dns/dns_message.h"
#include "dns/dns_config.h"
#include "common/ascii.h"

namespace {

// Must be a power of two, because bucket_of masks hashes with kBuckets - 1. The IPv4 overload
// shifts by 22 to keep 10 bits (0 to 1023), so that shift has to change along with this.
constexpr uint32_t kBuckets = 1024;
constexpr uint64_t kGraceMs = 300000;
constexpr double kSweepSeconds = 300.0;

// A name as the tables hold it: ASCII letters folded, cut to 255 characters.
struct cache_name {
    char text[kDnsCacheMaxName + 1] = {};
    size_t len = 0;

    explicit cache_name(std::string_view name) {
        len = std::min(name.size(), kDnsCacheMaxName);
        for (size_t i = 0; i < len; ++i) text[i] = ascii_lower(name[i]);
    }
    std::string_view view() const { return {text, len}; }
};

// The link and the stamp come first: the eviction scan reads only them, one
// cache line per entry.
struct name_entry {
    name_entry* next;
    uint64_t stamp;
    size_t name_len;
    char name[kDnsCacheMaxName + 1];
    // Answers in use, packed at the front of the array; the purge removes an entry left with none.
    int count;
    dns_cached_answer answers[kDnsCacheMaxAnswers];

    std::string_view key() const { return {name, name_len}; }
};

template <class Address>
struct reverse_entry {
    reverse_entry* next;
    uint64_t stamp;
    uint64_t expiry_ms;
    Address addr;
    size_t name_len;
    char name[kDnsCacheMaxName + 1];
};
using ipv6_address = std::array<uint8_t, 16>;
using v4_entry = reverse_entry<uint32_t>;
using v6_entry = reverse_entry<ipv6_address>;

template <class Entry>
struct table {
    Entry* heads[kBuckets] = {};
    int count = 0;
};

std::mutex cache_mutex;
table<name_entry> names;
table<v4_entry> v4_reverse;
table<v6_entry> v6_reverse;
// Ticks on each store or hit in the three tables, so stamps are distinct and a smaller one means
// used longer ago. Reset it only together with emptying the tables, or leftover entries would look
// newer than fresh ones.
uint64_t use_counter = 0;

struct ev_loop* sweep_loop = nullptr;
ev_timer sweep_timer;
#ifdef VELBO_TEST_SEAMS
dns_clock_fn test_clock = nullptr;
#endif

uint32_t fnv1a(const void* data, size_t size) {
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < size; ++i) h = (h ^ static_cast<const uint8_t*>(data)[i]) * 0x01000193u;
    return h;
}

uint32_t bucket_of(std::string_view folded_name) { return fnv1a(folded_name.data(), folded_name.size()) & (kBuckets - 1); }
uint32_t bucket_of(uint32_t ipv4) { return (ipv4 * 0x9E3779B1u) >> 22; }
uint32_t bucket_of(const ipv6_address& ipv6) { return fnv1a(ipv6.data(), ipv6.size()) & (kBuckets - 1); }

// The TTL is widened before the multiplication: above 4294967 s the milliseconds would overflow 32
// bits.
uint64_t expiry_after(uint32_t ttl) { return dns_cache_now_ms() + static_cast<uint64_t>(ttl) * 1000 + kGraceMs; }

// Unlinks and frees every entry of the bucket for which `dead` holds.
template <class Entry, class Pred>
void remove_if(table<Entry>& t, uint32_t bucket, Pred dead) {
    // The link is the pointer that leads to the current entry, either the head or a next field, so
    // the first entry needs no special case. After a removal it stays put, as it already leads to
    // the following entry.
    for (Entry** link = &t.heads[bucket]; *link;) {
        Entry* e = *link;
        if (dead(e)) {
            *link = e->next;
            free(e);
            --t.count;
        } else {
            link = &e->next;
        }
    }
}

// Least recently used first, until there is room for one more entry.
template <class Entry>
void evict_to_limit(table<Entry>& t) {
    // Each round walks the whole table, but only when a new entry meets a table at its limit.
    // Expiry plays no part in the choice, only the stamp.
    while (t.count >= kDnsCacheMaxEntries) {
        Entry** oldest = nullptr;
        for (uint32_t b = 0; b < kBuckets; ++b)
            for (Entry** link = &t.heads[b]; *link; link = &(*link)->next)
                if (!oldest || (*link)->stamp < (*oldest)->stamp) oldest = link;
        if (!oldest) return;
        Entry* e = *oldest;
        *oldest = e->next;
        free(e);
        --t.count;
    }
}

template <class Entry>
void clear(table<Entry>& t) {
    for (uint32_t b = 0; b < kBuckets; ++b) remove_if(t, b, [](Entry*) { return true; });
    t.count = 0;
}

void purge_names(uint32_t bucket, uint64_t now) {
    // The predicate also edits the entry: it packs the live answers to the front in their old
    // order. With expiries 10, 50 and 70 at now = 50 only the third remains, moved to slot 0,
    // since an expiry equal to now counts as expired.
    remove_if(names, bucket, [now](name_entry* e) {
        int kept = 0;
        for (int i = 0; i < e->count; ++i)
            if (e->answers[i].expiry_ms > now) e->answers[kept++] = e->answers[i];
        e->count = kept;
        return kept == 0;
    });
}

template <class Entry>
void purge_reverse(table<Entry>& t, uint32_t bucket, uint64_t now) {
    remove_if(t, bucket, [now](Entry* e) { return e->expiry_ms <= now; });
}

// The key must be folded and the bucket derived from it. Expiry is not checked here, so the lookup
// purges the bucket first.
name_entry* find_name(std::string_view key, uint32_t bucket) {
    for (name_entry* e = names.heads[bucket]; e; e = e->next)
        if (e->key() == key) return e;
    return nullptr;
}

template <class Address>
void reverse_insert(table<reverse_entry<Address>>& t, const Address& addr, std::string_view name, uint32_t ttl) {
    using Entry = reverse_entry<Address>;
    const cache_name key(name);
    if (key.len == 0) return;
    const uint32_t bucket = bucket_of(addr);
    Entry* e = t.heads[bucket];
    while (e && !(e->addr == addr)) e = e->next;
    if (!e) {
        // Evict before the bucket head is read below: the entry removed may be that very head.
        evict_to_limit(t);
        e = static_cast<Entry*>(safe_calloc(sizeof(Entry)));
        if (!e) return;
        e->addr = addr;
        e->next = t.heads[bucket];
        t.heads[bucket] = e;
        ++t.count;
    }
    memcpy(e->name, key.text, key.len);
    e->name[key.len] = '\0';
    e->name_len = key.len;
    e->expiry_ms = expiry_after(ttl);
    e->stamp = ++use_counter;
}

template <class Address>
int reverse_lookup(table<reverse_entry<Address>>& t, const Address& addr, char (&name)[256]) {
    const uint32_t bucket = bucket_of(addr);
    purge_reverse(t, bucket, dns_cache_now_ms());
    for (reverse_entry<Address>* e = t.heads[bucket]; e; e = e->next) {
        if (!(e->addr == addr)) continue;
        memcpy(name, e->name, e->name_len);
        name[e->name_len] = '\0';
        e->stamp = ++use_counter;
        return static_cast<int>(e->name_len);
    }
    return 0;
}

void dns_cache_sweep_cb(struct ev_loop*, ev_timer*, int) { dns_cache_sweep(); }

std::string_view name_arg(const char* name) { return name ? std::string_view(name) : std::string_view(); }

}  // namespace

// Lets the message code group several locked calls. The mutex is not recursive, so calling
// dns_cache_lookup or dns_cache_sweep while holding it would deadlock.
std::mutex& dns_cache_mutex() { return cache_mutex; }

uint64_t dns_cache_now_ms() {
#ifdef VELBO_TEST_SEAMS
    if (test_clock) return test_clock();
#endif
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
        return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    return sweep_loop ? static_cast<uint64_t>(ev_now(sweep_loop) * 1000.0) : 0;
}

// The caller holds the mutex and passes 4 address bytes for A or 16 for AAAA, in network order.
// The entry is found or created, then a matching answer is refreshed or a new one appended.
void dns_cache_insert(std::string_view name, uint16_t type, uint32_t ttl, const uint8_t* addr) {
    if (name.empty() || (type != kDnsTypeA && type != kDnsTypeAAAA)) return;
    if (type == kDnsTypeAAAA && !dns_settings().ipv6_enable) return;
    const cache_name key(name);
    const uint32_t bucket = bucket_of(key.view());
    name_entry* e = find_name(key.view(), bucket);
    if (!e) {
        evict_to_limit(names);
        e = static_cast<name_entry*>(safe_calloc(sizeof(name_entry)));
        if (!e) return;
        memcpy(e->name, key.text, key.len);
        e->name_len = key.len;
        e->next = names.heads[bucket];
        names.heads[bucket] = e;
        ++names.count;
    }
    e->stamp = ++use_counter;

    dns_cached_answer fresh;
    fresh.type = type;
    fresh.ttl = ttl;
    fresh.is_ipv6 = type == kDnsTypeAAAA;
    if (fresh.is_ipv6)
        memcpy(fresh.ipv6, addr, 16);
    else
        memcpy(&fresh.ipv4, addr, 4);
    fresh.expiry_ms = expiry_after(ttl);

    // A repeated address keeps its slot and gets the new TTL and expiry, so resolving the same
    // name again does not use up the array.
    for (int i = 0; i < e->count; ++i) {
        dns_cached_answer& a = e->answers[i];
        const bool same = a.type == type &&
                          (fresh.is_ipv6 ? memcmp(a.ipv6, fresh.ipv6, 16) == 0 : a.ipv4 == fresh.ipv4);
        if (same) {
            a.ttl = ttl;
            a.expiry_ms = fresh.expiry_ms;
            return;
        }
    }
    // With 16 answers held a further address is dropped, while the loop above still refreshes
    // known ones.
    if (e->count < kDnsCacheMaxAnswers) e->answers[e->count++] = fresh;
}

void dns_reverse_insert_v4(uint32_t ipv4, std::string_view name, uint32_t ttl) {
    reverse_insert(v4_reverse, ipv4, name, ttl);
}

void dns_reverse_insert_v6(const uint8_t ipv6[16], std::string_view name, uint32_t ttl) {
    ipv6_address addr;
    memcpy(addr.data(), ipv6, 16);
    reverse_insert(v6_reverse, addr, name, ttl);
}

// The caller holds the mutex. Even a miss may change the table, because the bucket is purged
// first. Matches are copied out in insertion order, so the result stays valid after the mutex is
// released.
int dns_cache_lookup_locked(std::string_view name, uint16_t type, dns_lookup_result* out) {
    out->count = 0;
    const cache_name key(name);
    const uint32_t bucket = bucket_of(key.view());
    const uint64_t now = dns_cache_now_ms();
    purge_names(bucket, now);
    name_entry* e = find_name(key.view(), bucket);
    if (!e) return 0;
    e->stamp = ++use_counter;
    for (int i = 0; i < e->count && out->count < kDnsCacheMaxAnswers; ++i)
        if (e->answers[i].type == type && e->answers[i].expiry_ms > now) out->answers[out->count++] = e->answers[i];
    return out->count > 0 ? 1 : 0;
}

void dns_cache_init(struct ev_loop* loop) {
    std::lock_guard lock(cache_mutex);
    clear(names);
    clear(v4_reverse);
    clear(v6_reverse);
    use_counter = 0;
    // A second call empties the tables but leaves a running timer on its first loop.
    if (loop && !sweep_loop) {
        sweep_loop = loop;
        ev_timer_init(&sweep_timer, dns_cache_sweep_cb, kSweepSeconds, kSweepSeconds);
        ev_timer_start(loop, &sweep_timer);
    }
}

void dns_cache_free() {
    std::lock_guard lock(cache_mutex);
    // Uses the loop given to init, so call this before that loop is destroyed.
    if (sweep_loop) {
        ev_timer_stop(sweep_loop, &sweep_timer);
        sweep_loop = nullptr;
    }
    clear(names);
    clear(v4_reverse);
    clear(v6_reverse);
    use_counter = 0;
}

void dns_cache_add_a(const char* name, uint32_t ipv4, uint32_t ttl) {
    const std::string_view n = name_arg(name);
    if (n.empty() || ipv4 == 0) return;
    std::lock_guard lock(cache_mutex);
    dns_cache_insert(n, kDnsTypeA, ttl, reinterpret_cast<const uint8_t*>(&ipv4));
    dns_reverse_insert_v4(ipv4, n, ttl);
}

void dns_cache_add_aaaa(const char* name, const uint8_t ipv6[16], uint32_t ttl) {
    const std::string_view n = name_arg(name);
    if (n.empty() || !ipv6) return;
    std::lock_guard lock(cache_mutex);
    // With IPv6 off this stores nothing, but the reverse mapping below is still kept.
    dns_cache_insert(n, kDnsTypeAAAA, ttl, ipv6);
    dns_reverse_insert_v6(ipv6, n, ttl);
}

int dns_cache_lookup(const char* name, uint16_t type, dns_lookup_result* out) {
    if (!out) return 0;
    std::lock_guard lock(cache_mutex);
    return dns_cache_lookup_locked(name_arg(name), type, out);
}

int dns_cache_get_sockaddr(const char* name, uint16_t port, sockaddr_storage* out) {
    const std::string_view n = name_arg(name);
    if (n.empty() || !out) return -1;
    // Type 0 marks an unused slot: IPv6 off gives {A, 0}, IPv6 on gives {A, AAAA}, and with
    // ipv6_first {AAAA, A}.
    uint16_t order[2] = {kDnsTypeA, 0};
    if (dns_settings().ipv6_enable) {
        order[1] = kDnsTypeAAAA;
        if (dns_settings().ipv6_first) std::swap(order[0], order[1]);
    }
    std::lock_guard lock(cache_mutex);
    dns_lookup_result found;
    for (const uint16_t type : order) {
        if (type == 0 || !dns_cache_lookup_locked(n, type, &found)) continue;
        const dns_cached_answer& a = found.answers[0];
        // The output is written only after a hit, so a return of -1 leaves it unchanged.
        memset(out, 0, sizeof(*out));
        if (a.is_ipv6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(out);
            sa->sin6_family = AF_INET6;
            sa->sin6_port = htons(port);
            memcpy(&sa->sin6_addr, a.ipv6, 16);
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(out);
            sa->sin_family = AF_INET;
            sa->sin_port = htons(port);
            sa->sin_addr.s_addr = a.ipv4;
        }
        return 0;
    }
    return -1;
}

int dns_reverse_lookup(dns_reverse_record* rec) {
    if (!rec) return 0;
    rec->name[0] = '\0';
    std::lock_guard lock(cache_mutex);
    if (rec->is_ipv6) {
        ipv6_address addr;
        memcpy(addr.data(), rec->ipv6, 16);
        return reverse_lookup(v6_reverse, addr, rec->name);
    }
    return reverse_lookup(v4_reverse, rec->ipv4, rec->name);
}

// Lookups purge only the bucket they touch, so without this, names nobody asks for again would
// stay until evicted. The mutex is held for the whole pass.
void dns_cache_sweep() {
    std::lock_guard lock(cache_mutex);
    const uint64_t now = dns_cache_now_ms();
    for (uint32_t b = 0; b < kBuckets; ++b) {
        purge_reverse(v4_reverse, b, now);
        purge_reverse(v6_reverse, b, now);
        purge_names(b, now);
    }
}

#ifdef VELBO_TEST_SEAMS
void set_dns_cache_clock_for_testing(dns_clock_fn fn) { test_clock = fn; }

dns_cache_counts dns_cache_counts_for_testing() {
    std::lock_guard lock(cache_mutex);
    return {names.count, v4_reverse.count, v6_reverse.count};
}
#endif
