/*
 * Exercises the DNS cache from the outside: tests add answers, move time on with advance_s, then
 * look at forward lookups, reverse lookups and the table counts. Small helpers turn each lookup
 * into one comparable value, an address count or a name, so a miss reads as 0 or an empty string.
 * Apart from the last, the tests use the shared fixture and expect IPv6 to be off until they call
 * configure_dns. Several expiry figures rest on an entry living for its TTL plus 300 seconds.
 */
#include "dns/dns_cache.h"

#include <arpa/inet.h>
#include <ev.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "dns_cache_test_support.h"
#include "dns/dns_message.h"
#include "dns_wire_builder.h"
#include "dns/dns_config.h"

namespace {

using DnsCache = dns_cache_fixture;

// Also checks that the lookup's return value is the length of the name it wrote, which makes a
// miss 0 with an empty name.
std::string reverse_v4(std::string_view ip) {
    dns_reverse_record rec;
    rec.ipv4 = ipv4_net(ip);
    const int n = dns_reverse_lookup(&rec);
    EXPECT_EQ(n, static_cast<int>(std::string(rec.name).size()));
    return rec.name;
}

// The record is a request as well as a result: is_ipv6 and the 16 address bytes go in, and the
// name comes back in the same struct.
std::string reverse_v6(std::string_view ip) {
    dns_reverse_record rec;
    rec.is_ipv6 = 1;
    memcpy(rec.ipv6, ipv6_bytes(ip).data(), 16);
    dns_reverse_lookup(&rec);
    return rec.name;
}

// Ignores the lookup's return value and trusts r.count, so these tests also need the count to be 0
// on a miss.
int a_count(const char* name) {
    dns_lookup_result r;
    dns_cache_lookup(name, kDnsTypeA, &r);
    return r.count;
}

std::string name_of(int i) { return "host" + std::to_string(i) + ".example"; }
uint32_t ip_of(int i) { return htonl(0x0A000000u + static_cast<uint32_t>(i) + 1); }

TEST_F(DnsCache, AnswerLivesTtlPlusGraceThenGoes) {
    dns_cache_add_a("example.com", ipv4_net("1.2.3.4"), 60);
    // One millisecond before the limit of 60 + 300 = 360 seconds; the next step lands exactly on
    // it, where the entry must already be gone.
    advance_s(359.999);
    EXPECT_EQ(a_count("example.com"), 1);
    EXPECT_EQ(reverse_v4("1.2.3.4"), "example.com");
    advance_s(0.001);
    EXPECT_EQ(a_count("example.com"), 0);
    EXPECT_EQ(reverse_v4("1.2.3.4"), "");
    EXPECT_EQ(dns_cache_counts_for_testing().names, 0);  // the lookup's purge freed it
}

// The first add alone would end at 360 s. The second, made at 300 s, moves the end to 300 + 120 +
// 300 = 720 s, so the lookup at 700 s succeeds only if the expiry was refreshed. The count of 1
// shows the address was not stored twice, and the TTL reported is the stored 120, not the time
// left.
TEST_F(DnsCache, SameAddressAgainRefreshesItsExpiry) {
    dns_cache_add_a("example.com", ipv4_net("1.2.3.4"), 60);
    advance_s(300);
    dns_cache_add_a("example.com", ipv4_net("1.2.3.4"), 120);
    advance_s(400);
    dns_lookup_result r;
    ASSERT_EQ(dns_cache_lookup("example.com", kDnsTypeA, &r), 1);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.answers[0].ttl, 120u);
}

// The seventeenth address is dropped and does not push out an older one; the answers keep the
// order in which they were added.
TEST_F(DnsCache, KeepsTheFirstSixteenAddressesOfAName) {
    for (int i = 0; i < 17; ++i) dns_cache_add_a("many.example", ip_of(i), 60);
    dns_lookup_result r;
    ASSERT_EQ(dns_cache_lookup("many.example", kDnsTypeA, &r), 1);
    ASSERT_EQ(r.count, 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r.answers[i].ipv4, ip_of(i));
}

// Folding applies to stored names and to the name asked for, and the reverse map hands back the
// lower-case form.
TEST_F(DnsCache, NamesDifferingInCaseShareOneEntry) {
    dns_cache_add_a("WWW.Example.COM", ipv4_net("1.1.1.1"), 60);
    dns_cache_add_a("www.example.com", ipv4_net("2.2.2.2"), 60);
    EXPECT_EQ(a_count("wWw.eXample.com"), 2);
    EXPECT_EQ(dns_cache_counts_for_testing().names, 1);
    EXPECT_EQ(reverse_v4("1.1.1.1"), "www.example.com");
}

// Entries go in from 0 upwards, so entry 0 starts as the oldest. Looking it up makes entry 1 the
// oldest, and the single extra add must then evict 1 while 0, 2 and the newcomer stay.
TEST_F(DnsCache, FullTablesEvictTheLeastRecentlyUsed) {
    for (int i = 0; i < kDnsCacheMaxEntries; ++i) dns_cache_add_a(name_of(i).c_str(), ip_of(i), 600);
    EXPECT_EQ(dns_cache_counts_for_testing().names, kDnsCacheMaxEntries);
    EXPECT_EQ(a_count(name_of(0).c_str()), 1);  // now the most recently used
    dns_reverse_record rec;
    rec.ipv4 = ip_of(0);
    EXPECT_GT(dns_reverse_lookup(&rec), 0);

    dns_cache_add_a("one-more.example", ip_of(kDnsCacheMaxEntries), 600);
    const dns_cache_counts counts = dns_cache_counts_for_testing();
    EXPECT_EQ(counts.names, kDnsCacheMaxEntries);
    EXPECT_EQ(counts.ipv4_reverse, kDnsCacheMaxEntries);
    EXPECT_EQ(a_count(name_of(0).c_str()), 1);
    EXPECT_EQ(a_count(name_of(1).c_str()), 0);  // the oldest one untouched
    EXPECT_EQ(a_count(name_of(2).c_str()), 1);
    EXPECT_EQ(a_count("one-more.example"), 1);
    EXPECT_EQ(reverse_v4("10.0.0.1"), name_of(0));
    EXPECT_EQ(reverse_v4("10.0.0.2"), "");
}

// An address has one reverse name, and a later add for the same address replaces it. The IPv6 part
// works although IPv6 is not enabled here.
TEST_F(DnsCache, ReverseMapsFollowTheLatestName) {
    const std::string v6 = "2001:db8::1";
    dns_cache_add_a("first.example", ipv4_net("9.9.9.9"), 60);
    dns_cache_add_a("second.example", ipv4_net("9.9.9.9"), 60);
    EXPECT_EQ(reverse_v4("9.9.9.9"), "second.example");
    dns_cache_add_aaaa("v6.example", ipv6_bytes(v6).data(), 60);
    EXPECT_EQ(reverse_v6(v6), "v6.example");
    EXPECT_EQ(reverse_v6("2001:db8::2"), "");
    EXPECT_EQ(dns_reverse_lookup(nullptr), 0);
}

// A zero address must leave no name behind either, so both counts stay at 0 after the three adds.
TEST_F(DnsCache, IgnoresEmptyNamesAndTheZeroAddress) {
    dns_cache_add_a("", ipv4_net("1.2.3.4"), 60);
    dns_cache_add_a(nullptr, ipv4_net("1.2.3.4"), 60);
    dns_cache_add_a("zero.example", 0, 60);
    const dns_cache_counts counts = dns_cache_counts_for_testing();
    EXPECT_EQ(counts.names, 0);
    EXPECT_EQ(counts.ipv4_reverse, 0);
}

// The 300-character name and its 255-character prefix find the same entry, so lookups must cut a
// name just as adds do.
TEST_F(DnsCache, NamesAreCutTo255Characters) {
    const std::string long_name(300, 'x');
    dns_cache_add_a(long_name.c_str(), ipv4_net("1.2.3.4"), 60);
    EXPECT_EQ(a_count(long_name.c_str()), 1);
    EXPECT_EQ(a_count(long_name.substr(0, 255).c_str()), 1);
    EXPECT_EQ(reverse_v4("1.2.3.4"), long_name.substr(0, 255));
}

// The setting gates the forward entry only: with IPv6 off the lookup misses, yet the reverse name
// is recorded. Turning IPv6 on does not bring the earlier answer back, hence the second add.
TEST_F(DnsCache, AaaaIsNotKeptWhileIpv6IsOff) {
    const auto v6 = ipv6_bytes("2001:db8::7");
    dns_cache_add_aaaa("v6.example", v6.data(), 60);
    dns_lookup_result r;
    EXPECT_EQ(dns_cache_lookup("v6.example", kDnsTypeAAAA, &r), 0);
    EXPECT_EQ(reverse_v6("2001:db8::7"), "v6.example");
    configure_dns({.ipv6_enable = true});
    dns_cache_add_aaaa("v6.example", v6.data(), 60);
    EXPECT_EQ(dns_cache_lookup("v6.example", kDnsTypeAAAA, &r), 1);
}

// Each row gives the two settings, which answers are cached and the family expected. With IPv6 off
// a cached AAAA answer is not used even when it is the only one; with it on, ipv6_first decides
// only when both families are present.
TEST_F(DnsCache, SocketAddressByPreference) {
    struct pref_case {
        int ipv6_enable, ipv6_first;
        bool have_a, have_aaaa;
        int family;  // 0: none
    } cases[] = {
        {0, 0, true, true, AF_INET},   {0, 1, true, true, AF_INET},     {0, 0, false, true, 0},
        {1, 0, true, true, AF_INET},   {1, 0, false, true, AF_INET6},   {1, 1, true, true, AF_INET6},
        {1, 1, true, false, AF_INET},  {1, 1, false, false, 0},
    };
    // The cache is rebuilt for each row so that answers from the row before cannot satisfy this
    // one.
    for (const pref_case& c : cases) {
        dns_cache_free();
        dns_cache_init(nullptr);
        configure_dns({.ipv6_enable = true});  // to store the AAAA answer at all
        if (c.have_a) dns_cache_add_a("dual.example", ipv4_net("1.2.3.4"), 60);
        if (c.have_aaaa) dns_cache_add_aaaa("dual.example", ipv6_bytes("2001:db8::1").data(), 60);
        // The row's own settings come after the adds, so they affect the choice between stored
        // answers and not what was stored.
        configure_dns({.ipv6_enable = c.ipv6_enable != 0, .ipv6_first = c.ipv6_first != 0});
        const std::string what = "enable " + std::to_string(c.ipv6_enable) + " first " + std::to_string(c.ipv6_first) +
                                 " a " + std::to_string(c.have_a) + " aaaa " + std::to_string(c.have_aaaa);
        sockaddr_storage ss{};
        const int r = dns_cache_get_sockaddr("Dual.Example", 8443, &ss);
        if (c.family == 0) {
            EXPECT_EQ(r, -1) << what;
            continue;
        }
        ASSERT_EQ(r, 0) << what;
        ASSERT_EQ(ss.ss_family, c.family) << what;
        if (c.family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
            EXPECT_EQ(sa->sin_port, htons(8443)) << what;
            EXPECT_EQ(sa->sin_addr.s_addr, ipv4_net("1.2.3.4")) << what;
        } else {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
            EXPECT_EQ(sa->sin6_port, htons(8443)) << what;
            EXPECT_EQ(memcmp(&sa->sin6_addr, ipv6_bytes("2001:db8::1").data(), 16), 0) << what;
        }
    }
    sockaddr_storage ss{};
    EXPECT_EQ(dns_cache_get_sockaddr(nullptr, 1, &ss), -1);
    EXPECT_EQ(dns_cache_get_sockaddr("dual.example", 1, nullptr), -1);
}

TEST_F(DnsCache, SweepDropsWhatExpiredAndKeepsTheRest) {
    configure_dns({.ipv6_enable = true});
    dns_cache_add_a("short.example", ipv4_net("1.1.1.1"), 10);
    dns_cache_add_a("long.example", ipv4_net("2.2.2.2"), 1000);
    dns_cache_add_aaaa("short6.example", ipv6_bytes("2001:db8::1").data(), 10);
    dns_cache_add_a("mixed.example", ipv4_net("3.3.3.3"), 10);
    dns_cache_add_a("mixed.example", ipv4_net("4.4.4.4"), 1000);
    advance_s(311);
    dns_cache_sweep();
    // Counts are read before any lookup, because a lookup purges expired entries itself and would
    // hide a sweep that did nothing.
    const dns_cache_counts counts = dns_cache_counts_for_testing();
    EXPECT_EQ(counts.names, 2);
    EXPECT_EQ(counts.ipv4_reverse, 2);
    EXPECT_EQ(counts.ipv6_reverse, 0);
    dns_lookup_result r;
    ASSERT_EQ(dns_cache_lookup("mixed.example", kDnsTypeA, &r), 1);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.answers[0].ipv4, ipv4_net("4.4.4.4"));
}

// Does without the fixture because the cache must be started on a real loop. The cache is freed
// before the loop is destroyed, as its timer is registered there.
TEST(DnsCacheTimer, SweepTimerRunsOnTheLoopAndStopsAtFree) {
    struct ev_loop* loop = ev_loop_new(0);
    dns_cache_init(loop);
    // ev_run tells whether any watcher is still active: the sweep timer, until the cache is freed.
    EXPECT_TRUE(ev_run(loop, EVRUN_NOWAIT));
    dns_cache_free();
    EXPECT_FALSE(ev_run(loop, EVRUN_NOWAIT));
    ev_loop_destroy(loop);
}

}  // namespace
