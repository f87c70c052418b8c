// The resolver against a DNS server of our own on 127.0.0.1:53 inside a
// network namespace each test process makes for itself. udns takes its servers
// from NAMESERVERS, so the system configuration is left alone.
#include "dns/dns_resolver.h"

#include <arpa/inet.h>
#include <ev.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns_cache.h"
#include "dns/dns_message.h"
#include "dns_responder.h"
#include "net_namespace.h"
#include "dns/dns_config.h"

namespace {

struct callback {
    std::string name;
    std::string addr;  // empty: no address
    uint16_t port = 0;
    void* data = nullptr;
};

// Filled by on_resolved in the order the resolver calls it, and emptied in SetUp so that no test
// sees the results of another. It sits outside the fixture because the callback is a plain
// function.
std::vector<callback> calls;

// Copies the name and address into strings, so that tests can look at them after the resolver is
// done with its record. An address counts only when family and length agree; in all other cases, a
// null sa included, addr stays empty and port 0, which is how a failed lookup shows up in calls.
void on_resolved(dns_pending* rec, const sockaddr* sa, socklen_t len, void* data) {
    callback c{rec->name, "", 0, data};
    char text[INET6_ADDRSTRLEN] = {};
    if (sa && sa->sa_family == AF_INET && len == sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        c.port = ntohs(in->sin_port);
    } else if (sa && sa->sa_family == AF_INET6 && len == sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        c.port = ntohs(in6->sin6_port);
    }
    c.addr = text;
    calls.push_back(c);
}

class DnsResolver : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(enter_private_network_namespace(&error)) << error;
        setenv("NAMESERVERS", "127.0.0.1", 1);
        // Bounds the wait for an unanswered query to about a second per server.
        setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
    }

    void SetUp() override {
        if (HasFatalFailure()) return;
        calls.clear();
        // Each test starts from the default settings. One that wants others calls configure_dns
        // again before vq_udns_init.
        configure_dns({});
        loop = ev_loop_new(0);
        dns_cache_init(nullptr);
        server = std::make_unique<dns_responder>("127.0.0.1");
        ASSERT_TRUE(server->ok());
        server->add("shared.example", "10.1.2.3", 120);
        server->add("dual.example", "10.4.5.6", 120);
        server->add("dual.example", "2001:db8::46", 120);
        server->add("v4only.example", "10.7.8.9", 120);
    }

    void TearDown() override {
        // The resolver was started on this loop, so it is freed while the loop still exists, and
        // the loop goes last. The loop pointer is checked because SetUp can return before creating
        // one.
        vq_udns_free();
        dns_cache_free();
        server.reset();
        if (loop) ev_loop_destroy(loop);
        configure_dns({});
    }

    // Runs the loop until `done` holds or `seconds` pass; a 10 ms ticker
    // counts how often the loop got control meanwhile.
    struct run_state {
        const std::function<bool()>* done;
        ev_tstamp deadline;
        int ticks;
    };
    // Looks at the condition on each 10 ms tick, so a condition that becomes true is noticed at
    // the next tick and not at once. The deadline is compared with the loop's own cached time, the
    // clock it was computed from.
    static void tick(struct ev_loop* l, ev_timer* w, int) {
        auto* st = static_cast<run_state*>(w->data);
        ++st->ticks;
        if ((*st->done)() || ev_now(l) >= st->deadline) ev_break(l, EVBREAK_ONE);
    }
    bool run_until(const std::function<bool()>& done, double seconds) {
        // libev caches the time, and that value goes stale while test code runs between two calls.
        // Without the update the deadline and the first tick would be reckoned from an old moment
        // and the wait would come out short.
        ev_now_update(loop);
        run_state s{&done, ev_now(loop) + seconds, 0};
        ev_timer ticker;
        ev_timer_init(&ticker, tick, 0.01, 0.01);
        ticker.data = &s;
        ev_timer_start(loop, &ticker);
        ev_run(loop, 0);
        // The ticker and its run_state live on this stack frame, so the loop must let go of them
        // before the method returns.
        ev_timer_stop(loop, &ticker);
        ticks = s.ticks;
        // Asks once more after the loop has ended, so the result tells whether the condition holds
        // now and not why the loop stopped. A condition that is always false turns the call into a
        // plain wait: 0.3 seconds make about 30 ticks.
        return done();
    }

    bool cached(const char* name, uint16_t type) {
        dns_lookup_result r;
        return dns_cache_lookup(name, type, &r) == 1;
    }

    struct ev_loop* loop = nullptr;
    std::unique_ptr<dns_responder> server;
    int ticks = 0;
};

// The two calls differ in letter case, port and data. They must still join one query, while each
// waiter gets back its own port and data, and both see the name in lower case.
TEST_F(DnsResolver, TwoWaitersForOneNameShareOneQuery) {
    ASSERT_EQ(vq_udns_init(loop), 0);
    int first = 0, second = 0;
    ASSERT_EQ(vq_udns_resolve("Shared.Example", 80, on_resolved, &first), 0);
    ASSERT_EQ(vq_udns_resolve("shared.example", 443, on_resolved, &second), 0);
    ASSERT_TRUE(run_until([] { return calls.size() == 2; }, 10));

    // A count of 1 proves that the second call joined the first. No AAAA query goes out because
    // the default settings leave IPv6 off.
    EXPECT_EQ(server->queries("shared.example", kDnsTypeA), 1);
    EXPECT_EQ(server->queries("shared.example", kDnsTypeAAAA), 0);
    EXPECT_EQ(calls[0].data, &second);  // the most recently added first
    EXPECT_EQ(calls[0].port, 443);
    EXPECT_EQ(calls[1].data, &first);
    EXPECT_EQ(calls[1].port, 80);
    for (const callback& c : calls) {
        EXPECT_EQ(c.addr, "10.1.2.3");
        EXPECT_EQ(c.name, "shared.example");
    }
    EXPECT_TRUE(cached("shared.example", kDnsTypeA));
    // The answer must also have been stored the other way round, from address to name.
    dns_reverse_record rec;
    inet_pton(AF_INET, "10.1.2.3", &rec.ipv4);
    EXPECT_GT(dns_reverse_lookup(&rec), 0);
    EXPECT_STREQ(rec.name, "shared.example");
}

// Waiters are told apart by their data pointer: kept and dropped wait for the same name, and
// cancelling one must leave the other and their common query alone.
TEST_F(DnsResolver, CancelledWaitersAreNeverCalled) {
    ASSERT_EQ(vq_udns_init(loop), 0);
    int only = 0, kept = 0, dropped = 0;
    ASSERT_EQ(vq_udns_resolve("shared.example", 80, on_resolved, &only), 0);
    vq_udns_cancel(&only);  // the only waiter: its queries go too, before any is sent
    ASSERT_EQ(vq_udns_resolve("v4only.example", 80, on_resolved, &kept), 0);
    ASSERT_EQ(vq_udns_resolve("v4only.example", 81, on_resolved, &dropped), 0);
    vq_udns_cancel(&dropped);
    vq_udns_cancel(&dropped);  // nothing left to cancel
    EXPECT_TRUE(run_until([] { return calls.size() == 1; }, 10));
    run_until([] { return false; }, 0.3);  // room for anything late
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, &kept);
    EXPECT_EQ(server->queries("shared.example", kDnsTypeA), 0);
}

TEST_F(DnsResolver, CancelAfterTheQueryLeftIgnoresItsLateAnswer) {
    // The responder counts a held query but keeps its answer back until release, which lets the
    // test place the cancel between the two.
    server->hold("shared.example");
    ASSERT_EQ(vq_udns_init(loop), 0);
    int data = 0;
    ASSERT_EQ(vq_udns_resolve("shared.example", 80, on_resolved, &data), 0);
    // Only when the server has counted the query is it certain that the cancel comes after
    // sending.
    ASSERT_TRUE(run_until([&] { return server->queries("shared.example", kDnsTypeA) > 0; }, 5));
    vq_udns_cancel(&data);
    server->release("shared.example");  // the late answer goes out now
    // The resolver still works afterwards; its next answer comes in behind
    // the late one, which has then been read and ignored.
    ASSERT_EQ(vq_udns_resolve("v4only.example", 80, on_resolved, &data), 0);
    ASSERT_TRUE(run_until([] { return !calls.empty(); }, 10));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].addr, "10.7.8.9");
    // An answer nobody waits for any more is not cached either.
    EXPECT_FALSE(cached("shared.example", kDnsTypeA));
}

// The rows show that ipv6_first has no effect while ipv6_enable is 0, and that with both set the
// IPv6 address wins if there is one, else the IPv4 one.
TEST_F(DnsResolver, AaaaOnlyWithIpv6AndAddressByPreference) {
    struct pref_case {
        int ipv6_enable, ipv6_first;
        const char* name;
        int aaaa_queries;
        const char* addr;
    } cases[] = {
        {0, 0, "dual.example", 0, "10.4.5.6"},
        {0, 1, "dual.example", 0, "10.4.5.6"},
        {1, 0, "dual.example", 1, "10.4.5.6"},
        {1, 1, "dual.example", 1, "2001:db8::46"},
        {1, 1, "v4only.example", 1, "10.7.8.9"},  // no AAAA answer: the A one
        {1, 1, "missing.example", 1, ""},         // NXDOMAIN: no address
    };
    for (const pref_case& c : cases) {
        const std::string what = std::string(c.name) + " enable " + std::to_string(c.ipv6_enable) + " first " +
                                 std::to_string(c.ipv6_first);
        // Every row gets a cold cache and a new resolver, so that none can lean on answers left by
        // the row before it. The settings are changed while the resolver is down.
        vq_udns_free();
        dns_cache_free();
        dns_cache_init(nullptr);
        calls.clear();
        configure_dns({.ipv6_enable = c.ipv6_enable != 0, .ipv6_first = c.ipv6_first != 0});
        ASSERT_EQ(vq_udns_init(loop), 0) << what;
        // The server lives through all rows and its counters run on, so only the difference
        // counts. The fourth row finds dual.example already at 1 from the third and must bring it
        // to 2.
        const int aaaa_before = server->queries(c.name, kDnsTypeAAAA);
        int data = 0;
        ASSERT_EQ(vq_udns_resolve(c.name, 8080, on_resolved, &data), 0) << what;
        ASSERT_TRUE(run_until([] { return !calls.empty(); }, 10)) << what;
        EXPECT_EQ(calls[0].addr, c.addr) << what;
        if (*c.addr) {
            EXPECT_EQ(calls[0].port, 8080) << what;
        }
        // Both answers reach the cache, whichever decided.
        if (c.aaaa_queries && std::string(c.name) == "dual.example") {
            // The callback may fire on the A answer while the AAAA one is still under way. Waiting
            // for it here settles the query count and gives a second callback the chance to show
            // up in the size check below.
            EXPECT_TRUE(run_until([&] { return cached(c.name, kDnsTypeAAAA); }, 10)) << what;
        }
        EXPECT_EQ(server->queries(c.name, kDnsTypeAAAA) - aaaa_before, c.aaaa_queries) << what;
        ASSERT_EQ(calls.size(), 1u) << what;
    }
}

// The ignored query is counted but gets no answer, so the callback has to come from the timeout,
// with no address. At 10 ms a tick, one second allows about 100 ticks; asking for 50 leaves room
// for a slow machine.
TEST_F(DnsResolver, UnansweredQueryEndsThroughTheTimeoutWithoutBlockingTheLoop) {
    server->ignore("silent.example");
    ASSERT_EQ(vq_udns_init(loop), 0);
    int data = 0;
    ASSERT_EQ(vq_udns_resolve("silent.example", 80, on_resolved, &data), 0);
    ASSERT_TRUE(run_until([] { return !calls.empty(); }, 20));
    EXPECT_EQ(calls[0].addr, "");
    EXPECT_EQ(calls[0].data, &data);
    EXPECT_GE(server->queries("silent.example", kDnsTypeA), 1);
    // The wait took at least udns's one-second timeout, and the loop kept running.
    EXPECT_GE(ticks, 50);
}

TEST_F(DnsResolver, FreeWithQueriesInFlightCallsNoOne) {
    server->ignore("silent.example");
    server->ignore("quiet.example");
    configure_dns({.ipv6_enable = true});
    ASSERT_EQ(vq_udns_init(loop), 0);
    int a = 0, b = 0;
    ASSERT_EQ(vq_udns_resolve("silent.example", 80, on_resolved, &a), 0);
    ASSERT_EQ(vq_udns_resolve("quiet.example", 80, on_resolved, &b), 0);
    // Waiting for the AAAA query of the second name makes sure that queries have really left
    // before the resolver is freed.
    ASSERT_TRUE(run_until([&] { return server->queries("quiet.example", kDnsTypeAAAA) > 0; }, 5));
    vq_udns_free();
    EXPECT_EQ(vq_udns_ready(), 0);
    // The loop keeps turning after the free, so a watcher or timer left behind by the resolver
    // would run now.
    run_until([] { return false; }, 0.2);
    EXPECT_TRUE(calls.empty());
}

TEST_F(DnsResolver, RefusesWhileDownOrWithoutArguments) {
    int data = 0;
    EXPECT_EQ(vq_udns_ready(), 0);
    EXPECT_EQ(vq_udns_resolve("shared.example", 80, on_resolved, &data), -1);
    // A refused init must leave the resolver down but usable, as the next call with a real loop
    // succeeds.
    EXPECT_EQ(vq_udns_init(nullptr), -1);
    ASSERT_EQ(vq_udns_init(loop), 0);
    EXPECT_EQ(vq_udns_init(loop), 0);  // already up
    EXPECT_EQ(vq_udns_ready(), 1);
    EXPECT_EQ(vq_udns_resolve(nullptr, 80, on_resolved, &data), -1);
    EXPECT_EQ(vq_udns_resolve("", 80, on_resolved, &data), -1);
    EXPECT_EQ(vq_udns_resolve("shared.example", 80, nullptr, &data), -1);
    EXPECT_EQ(vq_udns_resolve("bad..name", 80, on_resolved, &data), -1);  // udns refuses the query
}

}  // namespace
