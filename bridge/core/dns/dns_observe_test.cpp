// What answers are learned, and the bounds on what is kept while waiting for them.
#include "dns/dns_observe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "dns/dns_cache.h"
#include "dns/dns_hooks.h"
#include "dns_wire_builder.h"
#include "runtime/tick_clock.h"

namespace vqb {
namespace {

uint64_t g_now = 5'000'000;
uint64_t fake_now() { return g_now; }

struct rr {
    std::string owner;
    uint16_t type;
    uint32_t ttl;
    std::vector<uint8_t> rdata;
};

std::vector<uint8_t> message(uint16_t id, const std::string& q, uint16_t qtype, bool response,
                             const std::vector<rr>& answers = {}, uint8_t rcode = 0) {
    dns_wire_builder m;
    m.header(id, response ? 0x8180 | rcode : 0x0100, 1, static_cast<uint16_t>(answers.size()), 0, 0).question(q, qtype);
    for (const rr& r : answers) m.name(r.owner).rr_body(r.type, r.ttl, r.rdata);
    return m.bytes();
}

dns_flow flow(uint16_t client_port, transport proto = transport::udp) {
    dns_flow f;
    f.proto = proto;
    f.client = {10, 0, 0, 2};
    f.server = {8, 8, 8, 8};
    f.client_port = client_port;
    f.server_port = 53;
    return f;
}

const std::vector<uint8_t> addr = {93, 184, 216, 34};

std::vector<uint32_t> cached_ttls(const char* name) {
    dns_host_entry e;
    std::vector<uint32_t> out;
    if (dns_host_get(name, 1, e))
        for (uint32_t i = 0; i < e.record_count; ++i) out.push_back(e.records[i].empty ? 0xFFFFFFFF : e.records[i].ttl);
    return out;
}

class DnsObserve : public testing::Test {
protected:
    void SetUp() override {
        set_tick_source(&fake_now);
        dns_clear_tables();
    }
    void TearDown() override {
        dns_clear_tables();
        set_tick_source(nullptr);
    }
};

TEST_F(DnsObserve, PendingQueriesAreBoundedAndExpire) {
    for (uint16_t i = 0; i < dns_pending_limit + 1; ++i) dns_remember_query(flow(1000), message(i, "a.test", 1, false));
    EXPECT_EQ(dns_pending_count(), dns_pending_limit);
    // The oldest (id 0) was evicted: its answer is not learned; id 1's is.
    dns_udp_answer(flow(1000), message(0, "a.test", 1, true, {{"a.test", 1, 60, addr}}));
    EXPECT_TRUE(cached_ttls("a.test").empty());
    dns_udp_answer(flow(1000), message(1, "a.test", 1, true, {{"a.test", 1, 60, addr}}));
    EXPECT_EQ(cached_ttls("a.test"), std::vector<uint32_t>{60});
    // A second copy of the same answer finds its query gone.
    dns_clear_tables();
    dns_remember_query(flow(1001), message(7, "b.test", 1, false));
    g_now += dns_pending_life_ms;
    dns_udp_answer(flow(1001), message(7, "b.test", 1, true, {{"b.test", 1, 60, addr}}));
    EXPECT_TRUE(cached_ttls("b.test").empty());
    EXPECT_EQ(dns_pending_count(), 0u);
}

TEST_F(DnsObserve, TcpStreamsExistOnlyForQueriedConnectionsAndAreBounded) {
    const auto answer = dns_tcp_framed(message(9, "t.test", 1, true, {{"t.test", 1, 60, addr}}));
    dns_tcp_stream_feed(flow(2000, transport::tcp), answer, false);
    EXPECT_EQ(dns_stream_count(), 0u);
    EXPECT_TRUE(cached_ttls("t.test").empty());
    for (uint16_t i = 0; i < dns_stream_limit + 5; ++i) {
        dns_remember_query(flow(static_cast<uint16_t>(3000 + i), transport::tcp), dns_tcp_framed(message(9, "t.test", 1, false)));
        dns_tcp_stream_feed(flow(static_cast<uint16_t>(3000 + i), transport::tcp), std::span(answer).first(5), false);
    }
    EXPECT_EQ(dns_stream_count(), dns_stream_limit);
    // The least recently used streams were evicted: the first connection's rest is not learned, the last one's is.
    dns_tcp_stream_feed(flow(3000, transport::tcp), std::span(answer).subspan(5), false);
    EXPECT_TRUE(cached_ttls("t.test").empty());
    const uint16_t last = 3000 + dns_stream_limit + 4;
    dns_tcp_stream_feed(flow(last, transport::tcp), std::span(answer).subspan(5), false);
    EXPECT_EQ(cached_ttls("t.test"), std::vector<uint32_t>{60});
    // A stream's buffer never holds more than one message's worth; a bare FIN frees it.
    const std::vector<uint8_t> junk(dns_stream_buffer, 0x55);
    dns_tcp_stream_feed(flow(last, transport::tcp), junk, false);
    dns_tcp_stream_feed(flow(last, transport::tcp), junk, false);
    const size_t before = dns_stream_count();
    dns_tcp_stream_feed(flow(last, transport::tcp), {}, true);
    EXPECT_EQ(dns_stream_count(), before - 1);
}

TEST_F(DnsObserve, TwoAnswersInOneSegmentAreBothLearned) {
    const dns_flow f = flow(4000, transport::tcp);
    auto queries = dns_tcp_framed(message(1, "one.test", 1, false));
    const auto second = dns_tcp_framed(message(2, "two.test", 1, false));
    queries.insert(queries.end(), second.begin(), second.end());
    dns_remember_query(f, queries);
    auto answers = dns_tcp_framed(message(1, "one.test", 1, true, {{"one.test", 1, 30, addr}}));
    const auto a2 = dns_tcp_framed(message(2, "two.test", 1, true, {{"two.test", 1, 40, addr}}));
    answers.insert(answers.end(), a2.begin(), a2.end());
    dns_tcp_stream_feed(f, answers, false);
    EXPECT_EQ(cached_ttls("one.test"), std::vector<uint32_t>{30});
    EXPECT_EQ(cached_ttls("two.test"), std::vector<uint32_t>{40});
}

TEST_F(DnsObserve, WhatAMatchedAnswerTeaches) {
    struct {
        const char* name;
        std::vector<uint8_t> answer;
        std::vector<uint32_t> ttls;  // of "q.test"'s A records; all ones = empty record
        bool reverse;
    } const cases[] = {
        {"an address", message(1, "q.test", 1, true, {{"q.test", 1, 86400, addr}}), {86400}, true},
        {"RCODE 3 changes nothing", message(1, "q.test", 1, true, {}, 3), {}, false},
        {"no answers: an empty record", message(1, "q.test", 1, true), {0xFFFFFFFF}, false},
        {"a CNAME chain takes the smaller TTL",
         message(1, "q.test", 1, true, {{"q.test", 5, 60, dns_wire_builder().name("b.test").bytes()}, {"b.test", 1, 600, addr}}), {60}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dns_clear_tables();
        dns_remember_query(flow(5000), message(1, "Q.test", 1, false));
        dns_udp_answer(flow(5000), c.answer);
        EXPECT_EQ(cached_ttls("q.test"), c.ttls);
        std::array<char, 256> name{};
        uint32_t v4;
        std::memcpy(&v4, addr.data(), 4);
        EXPECT_EQ(dns_reverse_lookup_v4(v4, name), c.reverse);
        if (c.reverse) {
            EXPECT_STREQ(name.data(), "q.test");
        }
    }
    // Host records live at most 300 s whatever the TTL; the reverse entry TTL plus five minutes.
    dns_clear_tables();
    dns_remember_query(flow(5001), message(1, "q.test", 1, false));
    dns_udp_answer(flow(5001), message(1, "q.test", 1, true, {{"q.test", 1, 86400, addr}}));
    g_now += 300'000;
    EXPECT_TRUE(cached_ttls("q.test").empty());
    std::array<char, 256> name{};
    uint32_t v4;
    std::memcpy(&v4, addr.data(), 4);
    EXPECT_TRUE(dns_reverse_lookup_v4(v4, name));
    g_now += 86'400'000;
    EXPECT_FALSE(dns_reverse_lookup_v4(v4, name));
}

}  // namespace
}  // namespace vqb
