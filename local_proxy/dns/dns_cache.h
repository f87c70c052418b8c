// velbo's DNS cache: names to A/AAAA answers, and addresses back to names.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct ev_loop;
struct byte_buffer;

// Input and output of a reverse lookup.
struct dns_reverse_record {
    int is_ipv6 = 0;       // which of the two addresses is asked for
    uint32_t ipv4 = 0;     // network order
    uint8_t ipv6[16] = {};
    char name[256] = {};   // the name last seen for the address, NUL-terminated
};

// The length of the name stored in rec->name, or 0 when no live entry exists.
int dns_reverse_lookup(dns_reverse_record* rec);

constexpr int kDnsCacheMaxEntries = 8192;  // per table: names, IPv4 and IPv6 reverse
constexpr int kDnsCacheMaxAnswers = 16;    // per name
constexpr size_t kDnsCacheMaxName = 255;   // longer names are cut to this
constexpr size_t kDnsAnswerCapacity = 2048;  // what callers give dns_cache_answer_query

struct dns_cached_answer {
    uint16_t type = 0;        // 1 A, 28 AAAA
    uint32_t ttl = 0;         // seconds, as received
    int is_ipv6 = 0;
    uint32_t ipv4 = 0;        // network order
    uint8_t ipv6[16] = {};
    uint64_t expiry_ms = 0;   // monotonic clock: insertion + TTL + 300 s of grace
};

struct dns_lookup_result {
    int count = 0;
    dns_cached_answer answers[kDnsCacheMaxAnswers];
};

// Empties the tables and, given a loop, starts the 300 s sweep timer on it.
void dns_cache_init(struct ev_loop* loop);
// Stops the sweep timer and frees every entry.
void dns_cache_free();

// Resolver answers: the answer under the name (case-insensitive) and the
// address mapped back to it. An empty name or IPv4 0 is ignored; an AAAA
// answer is not kept under the name while --ipv6-enable is 0.
void dns_cache_add_a(const char* name, uint32_t ipv4, uint32_t ttl);
void dns_cache_add_aaaa(const char* name, const uint8_t ipv6[16], uint32_t ttl);

// Copies the live answers of `type` for the name; 1 when there is at least one.
int dns_cache_lookup(const char* name, uint16_t type, dns_lookup_result* out);

// 0 and the first cached address of the preferred type with `port` (host
// order) stored in network order, or -1. AAAA before A only with both
// --ipv6-enable and --ipv6-first; AAAA at all only with --ipv6-enable.
int dns_cache_get_sockaddr(const char* name, uint16_t port, sockaddr_storage* out);

// Answers an A or AAAA query from the cache by rewriting the message in place
// (within `capacity` bytes). 1: answered, `*out_len` bytes; 2: the empty
// answer to AAAA while IPv6 is off, `*out_len` = len; 0: not cached (or it
// does not fit), ask upstream; -1: not a query this cache answers.
int dns_cache_answer_query(char* msg, size_t len, size_t capacity, size_t* out_len);

// Learns the A/AAAA answers (through CNAME chains) of a response.
void dns_cache_snoop_response(const char* msg, size_t len);

// DNS over TCP (2-byte length prefix). Answers the complete queries at the
// front of `buf` from the cache, appending each answer (framed) to the bytes
// `out` holds and consuming the query, until one is not cached: 1 when any
// was answered, 0 when none, -1 on a malformed or oversized (> 2048) message
// or when `out` cannot grow. Queued behind what `out` holds, the answers never
// interleave with other bytes on their way to the client.
int dns_tcp_answer_query(byte_buffer* buf, byte_buffer* out);
// Feeds every complete response held in `buf` to the cache; `buf` is unchanged.
void dns_tcp_snoop_response(const byte_buffer* buf);

// Where a DNS-over-TCP stream stands after the bytes seen so far: between two
// messages, or inside a length prefix or a message. An answer of our own may
// join the stream only between two messages.
struct dns_tcp_position {
    uint32_t body_left = 0;    // bytes of the current message still to come
    uint8_t length_have = 0;   // bytes of the next 2-byte length seen (0 or 1)
    uint8_t length_high = 0;
    bool at_boundary() const { return body_left == 0 && length_have == 0; }
    void advance(const char* bytes, size_t n);
};

// Drops every expired answer and reverse entry (what the sweep timer runs).
void dns_cache_sweep();

#ifdef VELBO_TEST_SEAMS  // test builds only, never the shipped program
// Tests replace the monotonic clock (milliseconds); nullptr restores it.
using dns_clock_fn = uint64_t (*)();
void set_dns_cache_clock_for_testing(dns_clock_fn fn);

struct dns_cache_counts {
    int names = 0;
    int ipv4_reverse = 0;
    int ipv6_reverse = 0;
};
dns_cache_counts dns_cache_counts_for_testing();
#endif
