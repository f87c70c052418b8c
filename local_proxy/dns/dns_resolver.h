// Asynchronous A/AAAA resolution through udns on velbo's event loop: one
// pending record per name however many connections wait for it; every answer
// goes into the DNS cache and each waiter is called back once.
#pragma once

#include <sys/socket.h>

#include <cstdint>

struct ev_loop;
struct dns_query;  // udns's query handle
struct dns_waiter;

struct dns_pending {
    char name[256];          // lower case, at most 255 characters
    int notified;            // the waiters have been called
    int prefer_ipv6;         // --ipv6-enable and --ipv6-first when it was made
    int have_a;
    int have_aaaa;
    int a_len;
    int aaaa_len;
    sockaddr_storage a_addr;     // first address of the A answer, port 0
    sockaddr_storage aaaa_addr;  // first address of the AAAA answer, port 0
    struct dns_query* a_query;     // none when finished or not sent
    struct dns_query* aaaa_query;
    dns_waiter* waiters;     // newest first
    dns_pending* next;
};

// Called once per waiter: the address (carrying the waiter's port in network
// order) and its length, or nullptr and 0 when the name did not resolve.
using dns_resolve_cb = void (*)(dns_pending* rec, const sockaddr* addr, socklen_t addr_len, void* data);

// 0 when the resolver is up (or already was), -1 when it could not start.
int vq_udns_init(struct ev_loop* loop);
int vq_udns_ready();
// Registers a waiter for the name (`port` in host order): 0, or -1 when the
// resolver is down, the arguments are missing or no query could be sent.
int vq_udns_resolve(const char* name, uint16_t port, dns_resolve_cb cb, void* data);
// Forgets the first waiter carrying `data`, so it is never called back.
void vq_udns_cancel(void* data);
// Cancels everything without calling any waiter, and closes udns.
void vq_udns_free();
