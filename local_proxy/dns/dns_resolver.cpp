/*
 * Runs udns on the libev loop and shares one lookup among those who wait for the same name. A
 * resolve call joins or creates a pending record; the answer callbacks fill the cache, store the
 * first address and pass to settle, which notifies the waiters and frees the record after its last
 * query. Records, watchers and the loop pointer are plain globals without a lock, so calls belong
 * on the loop's thread. Resolving needs a successful vq_udns_init first.
 */
#include "dns/dns_resolver.h"

#include <ev.h>
#include <netinet/in.h>
#include <udns.h>

#include <cstdlib>
#include <cstring>

#include "common/alloc.h"
#include "dns/dns_cache.h"
#include "common/log.h"
#include "dns/dns_config.h"
#include "common/ascii.h"

// One caller's request, owned by its record's list until it is notified, cancelled or torn down.
struct dns_waiter {
    uint16_t port;  // host order
    dns_resolve_cb cb;
    void* data;
    dns_waiter* next;
};

namespace {

// Appended after the servers of the system configuration.
constexpr const char* kFixedServers[] = {"223.5.5.5", "114.114.114.114"};

bool resolver_up = false;
struct ev_loop* resolver_loop = nullptr;
ev_io io_watcher;
ev_timer timer_watcher;
dns_pending* pending_list = nullptr;  // newest first

// A null context means udns's default one, here and in the other udns calls.
void io_cb(struct ev_loop*, ev_io*, int) { dns_ioevent(nullptr, 0); }

void timer_cb(struct ev_loop*, ev_timer*, int) { dns_timeouts(nullptr, -1, 0); }

// udns asks for its one timer: in `timeout` seconds (0: as soon as possible),
// or no longer (negative, or no context when the hook is removed).
void udns_timer_request(struct dns_ctx* ctx, int timeout, void*) {
    if (!resolver_loop) return;
    // libev forbids setting a timer that is active, so it is stopped before it gets a new delay.
    // The timer is one-shot; udns asks again when it needs another.
    ev_timer_stop(resolver_loop, &timer_watcher);
    if (!ctx || timeout < 0) return;
    ev_timer_set(&timer_watcher, timeout == 0 ? 0.01 : static_cast<double>(timeout), 0.0);
    ev_timer_start(resolver_loop, &timer_watcher);
}

// udns's dns_cancel unlinks the query but leaves its block to the caller.
void cancel_query(struct dns_query*& q) {
    if (!q) return;
    dns_cancel(nullptr, q);
    free(q);
    q = nullptr;
}

void cancel_queries(dns_pending* rec) {
    cancel_query(rec->a_query);
    cancel_query(rec->aaaa_query);
}

// Queries must be finished or cancelled before this, because their callbacks carry the record as
// data. Waiters still listed are freed without being called.
void unlink_and_free(dns_pending* rec) {
    for (dns_pending** link = &pending_list; *link; link = &(*link)->next) {
        if (*link == rec) {
            *link = rec->next;
            break;
        }
    }
    while (dns_waiter* w = rec->waiters) {
        rec->waiters = w->next;
        free(w);
    }
    free(rec);
}

// Calls every waiter once, newest first. Each waiter leaves the list before
// its call, so a waiter cancelled from inside another's callback is skipped.
void notify(dns_pending* rec, const sockaddr_storage* addr, int addr_len) {
    // Set before the first callback: a resolve for this name made inside one then starts a new
    // record, and a cancel made inside one does not free the record under this loop.
    rec->notified = 1;
    while (dns_waiter* w = rec->waiters) {
        rec->waiters = w->next;
        if (addr && addr_len >= 1 && addr_len <= static_cast<int>(sizeof(sockaddr_storage))) {
            // Waiters share the address but may want different ports, so each gets its port in a
            // private copy, valid only during the call.
            sockaddr_storage copy{};
            memcpy(&copy, addr, static_cast<size_t>(addr_len));
            const uint16_t port = htons(w->port);
            if (copy.ss_family == AF_INET6)
                reinterpret_cast<sockaddr_in6*>(&copy)->sin6_port = port;
            else
                reinterpret_cast<sockaddr_in*>(&copy)->sin_port = port;
            w->cb(rec, reinterpret_cast<const sockaddr*>(&copy), static_cast<socklen_t>(addr_len), w->data);
        } else {
            w->cb(rec, nullptr, 0, w->data);
        }
        free(w);
    }
}

// After either answer: notify once the preferred family's answer (or the
// other's, when the preferred one has none) decides, and free the record
// once no query of it is left.
void settle(dns_pending* rec) {
    if (!rec->notified) {
        struct family {
            int have;
            const dns_query* pending;
            const sockaddr_storage* addr;
            int len;
        };
        const family a{rec->have_a, rec->a_query, &rec->a_addr, rec->a_len};
        const family aaaa{rec->have_aaaa, rec->aaaa_query, &rec->aaaa_addr, rec->aaaa_len};
        const family order[2] = {rec->prefer_ipv6 ? aaaa : a, rec->prefer_ipv6 ? a : aaaa};
        const family* chosen = nullptr;
        // Say IPv6 is preferred and A arrives first: the AAAA query is still pending, so nothing
        // happens yet. If AAAA then comes back empty, the loop moves on and picks A. When A is
        // preferred, its arrival decides at once. With neither, the waiters are told of the
        // failure.
        for (const family& f : order) {
            if (f.have) {
                chosen = &f;
                break;
            }
            if (f.pending) return;  // its answer decides
        }
        notify(rec, chosen ? chosen->addr : nullptr, chosen ? chosen->len : 0);
    }
    // A record already notified stays while its other query runs, so that the late answer still
    // reaches the cache.
    if (!rec->a_query && !rec->aaaa_query) unlink_and_free(rec);
}

// Keeps the first address of an answer, port 0, as the record's address of its family.
void keep_first(sockaddr_storage* out, int* out_len, int* have, int family, const void* addr) {
    memset(out, 0, sizeof(*out));
    out->ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
        memcpy(&reinterpret_cast<sockaddr_in*>(out)->sin_addr, addr, 4);
        *out_len = sizeof(sockaddr_in);
    } else {
        memcpy(&reinterpret_cast<sockaddr_in6*>(out)->sin6_addr, addr, 16);
        *out_len = sizeof(sockaddr_in6);
    }
    *have = 1;
}

void a_answer(struct dns_ctx*, struct dns_rr_a4* result, void* data) {
    auto* rec = static_cast<dns_pending*>(data);
    // The query is over once its callback runs; clearing the handle first lets settle count it as
    // finished and keeps it from being cancelled later.
    rec->a_query = nullptr;
    if (result) {
        // The cache receives the full list of addresses, while the waiters are given only the
        // first.
        for (int i = 0; i < result->dnsa4_nrr; ++i)
            dns_cache_add_a(rec->name, result->dnsa4_addr[i].s_addr, result->dnsa4_ttl);
        if (result->dnsa4_nrr > 0) keep_first(&rec->a_addr, &rec->a_len, &rec->have_a, AF_INET, result->dnsa4_addr);
        // udns leaves the result block to the callback to free. A null result, meaning failure,
        // still goes on to settle.
        free(result);
    }
    settle(rec);
}

// Mirrors a_answer for the other family; whichever of the two runs last lets settle free the
// record.
void aaaa_answer(struct dns_ctx*, struct dns_rr_a6* result, void* data) {
    auto* rec = static_cast<dns_pending*>(data);
    rec->aaaa_query = nullptr;
    if (result) {
        for (int i = 0; i < result->dnsa6_nrr; ++i)
            dns_cache_add_aaaa(rec->name, result->dnsa6_addr[i].s6_addr, result->dnsa6_ttl);
        if (result->dnsa6_nrr > 0)
            keep_first(&rec->aaaa_addr, &rec->aaaa_len, &rec->have_aaaa, AF_INET6, result->dnsa6_addr);
        free(result);
    }
    settle(rec);
}

}  // namespace

int vq_udns_init(struct ev_loop* loop) {
    if (resolver_up) return 0;
    if (!loop) return -1;
    dns_init(nullptr, 0);
    // Servers have to be added before dns_open, while the context is not yet in use.
    for (const char* server : kFixedServers) dns_add_serv(nullptr, server);  // udns keeps at most 6
    const int fd = dns_open(nullptr);
    if (fd < 0) {
        LOGW("vq_udns_init: dns_open failed");
        dns_close(nullptr);
        return -1;
    }
    // The loop and the prepared timer must be in place before the hook is installed, since the
    // hook uses both and ignores requests while there is no loop.
    resolver_loop = loop;
    ev_io_init(&io_watcher, io_cb, fd, EV_READ);
    ev_io_start(loop, &io_watcher);
    ev_init(&timer_watcher, timer_cb);
    dns_set_tmcbck(nullptr, udns_timer_request, nullptr);
    resolver_up = true;
    return 0;
}

int vq_udns_ready() { return resolver_up ? 1 : 0; }

int vq_udns_resolve(const char* name, uint16_t port, dns_resolve_cb cb, void* data) {
    if (!resolver_up || !name || !*name || !cb) return -1;
    // Zero-filled and written up to 255 characters, so it stays terminated; a longer name is cut.
    char lower[sizeof(dns_pending::name)] = {};
    for (size_t i = 0; i < sizeof(lower) - 1 && name[i]; ++i)
        lower[i] = ascii_lower(name[i]);

    // Notified records are passed over, as a waiter added to one might never be called. Two
    // records for a name can therefore exist for a while.
    dns_pending* rec = pending_list;
    while (rec && (rec->notified || strcmp(rec->name, lower) != 0)) rec = rec->next;
    const bool created = rec == nullptr;
    if (created) {
        // Zeroed memory gives no answers, no queries and no waiters to start with.
        rec = static_cast<dns_pending*>(safe_calloc(sizeof(dns_pending)));
        if (!rec) return -1;
        memcpy(rec->name, lower, sizeof(lower));
        rec->prefer_ipv6 = dns_settings().ipv6_enable && dns_settings().ipv6_first;
        // DNS_NOSRCH keeps udns from trying the system's search domains. One query that could be
        // sent is enough to go on.
        rec->a_query = dns_submit_a4(nullptr, rec->name, DNS_NOSRCH, a_answer, rec);
        if (dns_settings().ipv6_enable) rec->aaaa_query = dns_submit_a6(nullptr, rec->name, DNS_NOSRCH, aaaa_answer, rec);
        if (!rec->a_query && !rec->aaaa_query) {
            // Not in the list yet, so a plain free is enough.
            free(rec);
            return -1;
        }
        rec->next = pending_list;
        pending_list = rec;
    }

    auto* w = static_cast<dns_waiter*>(safe_malloc(sizeof(dns_waiter)));
    if (!w) {
        // Only a record made by this call is undone; an existing one still serves other waiters.
        if (created) {
            cancel_queries(rec);
            unlink_and_free(rec);
        }
        return -1;
    }
    *w = dns_waiter{port, cb, data, rec->waiters};
    rec->waiters = w;
    return 0;
}

void vq_udns_cancel(void* data) {
    for (dns_pending* rec = pending_list; rec; rec = rec->next) {
        for (dns_waiter** link = &rec->waiters; *link; link = &(*link)->next) {
            dns_waiter* w = *link;
            if (w->data != data) continue;
            *link = w->next;
            free(w);
            // With the last waiter gone nobody needs the answer, so the queries are dropped. A
            // record already notified is left for settle to free.
            if (!rec->waiters && !rec->notified) {
                cancel_queries(rec);
                rec->notified = 1;
                unlink_and_free(rec);
            }
            // Stops at the first match, so one call removes one waiter, and the walk cannot go on
            // from a record just freed.
            return;
        }
    }
}

void vq_udns_free() {
    if (resolver_loop) {
        ev_io_stop(resolver_loop, &io_watcher);
        ev_timer_stop(resolver_loop, &timer_watcher);
    }
    while (dns_pending* rec = pending_list) {
        cancel_queries(rec);
        unlink_and_free(rec);
    }
    if (resolver_up) {
        // Removing the hook brings a last request without a context, which stops the timer should
        // cancelling have armed it again. That works only while resolver_loop is still set, so it
        // is cleared last.
        dns_set_tmcbck(nullptr, nullptr, nullptr);
        dns_close(nullptr);
    }
    resolver_up = false;
    resolver_loop = nullptr;
}
