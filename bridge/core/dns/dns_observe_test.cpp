// What answers are learned, and the bounds on what is kept while waiting for them.
#include "dns/dns_observe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dns/dns_cache.h"
#include "dns/dns_hooks.h"
#include "dns_wire_builder.h"
#include "runtime/tick_clock.h"
#include "testing/manual_clock.h"
#include "testing/exact_buffer.h"
#include "testing/test_log_capture.h"

namespace vqb {
namespace {

// One resource record to be written into a test message. rdata is raw wire data, so a CNAME needs
// an encoded name there, and its length may be wrong on purpose. Class 1 is the Internet class,
// the only one the parser accepts.
struct rr {
    std::string owner;
    uint16_t type;
    uint32_t ttl;
    std::vector<uint8_t> rdata;
    uint16_t rr_class = 1;
};

// A message with its answer, authority and additional sections.
std::vector<uint8_t> sections(uint16_t id, uint16_t flags, const std::string& q, uint16_t qtype,
                              const std::vector<rr>& an, const std::vector<rr>& ns, const std::vector<rr>& ar) {
    // The counts in the header come from the vector sizes, and the records follow in wire order,
    // so the parser finds each record in the section the test put it in.
    dns_wire_builder m;
    m.header(id, flags, 1, static_cast<uint16_t>(an.size()), static_cast<uint16_t>(ns.size()),
             static_cast<uint16_t>(ar.size()))
        .question(q, qtype);
    for (const auto* section : {&an, &ns, &ar})
        for (const rr& r : *section) m.name(r.owner).rr_body(r.type, r.ttl, r.rdata, r.rr_class);
    return m.bytes();
}

std::vector<uint8_t> message(uint16_t id, const std::string& q, uint16_t qtype, bool response,
                             const std::vector<rr>& answers = {}, uint8_t rcode = 0) {
    // 0x8180 marks a response with recursion desired and available; the RCODE goes into the low
    // four bits, so RCODE 3 gives 0x8183. A query carries 0x0100, recursion desired alone.
    return sections(id, response ? 0x8180 | rcode : 0x0100, q, qtype, answers, {}, {});
}

std::vector<uint8_t> target(const std::string& name) { return dns_wire_builder().name(name).bytes(); }

// The connection as the client sees it. Queries and answers use the same value, because an answer
// is matched by comparing whole flows, not by swapping the two ends.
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
const std::vector<uint8_t> addr2 = {93, 184, 216, 35};

// TTLs of a name's A records. A name that is not cached gives an empty list, while an empty record
// gives 0xFFFFFFFF, so the tests can tell "nothing learned" from "learned that there is no
// address".
std::vector<uint32_t> cached_ttls(const char* name) {
    dns_host_entry e;
    std::vector<uint32_t> out;
    if (dns_host_get(name, 1, e))
        for (uint32_t i = 0; i < e.record_count; ++i) out.push_back(e.records[i].empty ? 0xFFFFFFFF : e.records[i].ttl);
    return out;
}

// A name's A records as "a.b.c.d/TTL" or "empty/TTL".
std::vector<std::string> cached_a(const char* name) {
    dns_host_entry e;
    std::vector<std::string> out;
    if (dns_host_get(name, 1, e))
        for (uint32_t i = 0; i < e.record_count; ++i) {
            const dns_record& r = e.records[i];
            const std::string what = r.empty ? std::string("empty")
                                             : std::to_string(r.v4[0]) + "." + std::to_string(r.v4[1]) + "." +
                                                   std::to_string(r.v4[2]) + "." + std::to_string(r.v4[3]);
            out.push_back(what + "/" + std::to_string(r.ttl));
        }
    return out;
}

// The four bytes are copied as they stand, which keeps them in network order whatever the byte
// order of the machine.
bool reverse_known(const std::vector<uint8_t>& address) {
    std::array<char, 256> name{};
    uint32_t v4;
    std::memcpy(&v4, address.data(), 4);
    return dns_reverse_lookup_v4(v4, name);
}

// The tables and the clock are shared by the whole process, so each test starts with cleared
// tables and a fixed time and undoes both at the end. Time moves only when a test adds to
// manual_now_ms, which makes the expiry limits exact.
class DnsObserve : public testing::Test {
protected:
    void SetUp() override {
        manual_now_ms = 5'000'000;
        set_tick_source(&manual_now);
        dns_clear_tables();
    }
    void TearDown() override {
        dns_clear_tables();
        set_tick_source(nullptr);
    }
};

TEST_F(DnsObserve, PendingQueriesAreBoundedAndExpire) {
    // Sends 1025 queries with ids 0 to 1024. The clock stands still, so it is the size limit and
    // not age that pushes one out.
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
    // Exactly 10,000 ms is already too old, as the age is compared with >=.
    manual_now_ms += dns_pending_life_ms;
    dns_udp_answer(flow(1001), message(7, "b.test", 1, true, {{"b.test", 1, 60, addr}}));
    EXPECT_TRUE(cached_ttls("b.test").empty());
    // Looking for a match drops expired queries first, so the late answer itself empties the list.
    EXPECT_EQ(dns_pending_count(), 0u);
}

TEST_F(DnsObserve, TcpStreamsExistOnlyForQueriedConnectionsAndAreBounded) {
    const auto answer = dns_tcp_framed(message(9, "t.test", 1, true, {{"t.test", 1, 60, addr}}));
    // No query was seen on this connection, so even a complete answer opens no stream.
    dns_tcp_stream_feed(flow(2000, transport::tcp), answer, false);
    EXPECT_EQ(dns_stream_count(), 0u);
    EXPECT_TRUE(cached_ttls("t.test").empty());
    // Opens 69 connections and gives each the first five bytes of an answer: the two length bytes
    // and three of the message. Nothing can be parsed yet, so all of them would stay open if the
    // limit of 64 did not close the first five.
    for (uint16_t i = 0; i < dns_stream_limit + 5; ++i) {
        dns_remember_query(flow(static_cast<uint16_t>(3000 + i), transport::tcp), dns_tcp_framed(message(9, "t.test", 1, false)));
        dns_tcp_stream_feed(flow(static_cast<uint16_t>(3000 + i), transport::tcp), std::span(answer).first(5), false);
    }
    EXPECT_EQ(dns_stream_count(), dns_stream_limit);
    // The least recently used streams were evicted: the first connection's rest is not learned, the last one's is.
    dns_tcp_stream_feed(flow(3000, transport::tcp), std::span(answer).subspan(5), false);
    EXPECT_TRUE(cached_ttls("t.test").empty());
    // 3000 + 64 + 4 = 3068, the port of the last connection opened above.
    const uint16_t last = 3000 + dns_stream_limit + 4;
    dns_tcp_stream_feed(flow(last, transport::tcp), std::span(answer).subspan(5), false);
    EXPECT_EQ(cached_ttls("t.test"), std::vector<uint32_t>{60});
    // A stream's buffer never holds more than one message's worth; a bare FIN frees it.
    const std::vector<uint8_t> junk(dns_stream_buffer, 0x55);
    // Each 0x5555 is read as a length of 21845, so two messages of 21847 bytes are taken off and
    // 21841 bytes remain. The second block does not fit behind them, so the remainder is cleared
    // before the block goes in.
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
    // Both queries travel in one segment as well, so this also checks that dns_remember_query
    // walks from one length prefix to the next. If only the first query were remembered, the
    // second answer would be refused.
    dns_remember_query(f, queries);
    auto answers = dns_tcp_framed(message(1, "one.test", 1, true, {{"one.test", 1, 30, addr}}));
    const auto a2 = dns_tcp_framed(message(2, "two.test", 1, true, {{"two.test", 1, 40, addr}}));
    answers.insert(answers.end(), a2.begin(), a2.end());
    dns_tcp_stream_feed(f, answers, false);
    EXPECT_EQ(cached_ttls("one.test"), std::vector<uint32_t>{30});
    EXPECT_EQ(cached_ttls("two.test"), std::vector<uint32_t>{40});
}

TEST_F(DnsObserve, WhatAMatchedAnswerTeaches) {
    // Each case feeds one answer to the same query and states the forward and the reverse entry it
    // should leave. An empty TTL list means that the name must not be in the cache at all.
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
        // The query is sent as "Q.test" and answered as "q.test", so every case also needs the
        // match to ignore case.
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
    // At 300 seconds the host record is gone although its TTL was 86400.
    manual_now_ms += 300'000;
    EXPECT_TRUE(cached_ttls("q.test").empty());
    std::array<char, 256> name{};
    uint32_t v4;
    std::memcpy(&v4, addr.data(), 4);
    EXPECT_TRUE(dns_reverse_lookup_v4(v4, name));
    // Together with the 300 seconds above this makes 86,700 seconds, which is the TTL of 86400
    // plus 300. The reverse entry must be gone at that very moment, not one tick later.
    manual_now_ms += 86'400'000;
    EXPECT_FALSE(dns_reverse_lookup_v4(v4, name));
}

// An answer is learned only when it answers a query seen: same client and
// server (addresses, ports, family, transport), same id, name and type.
TEST_F(DnsObserve, AnAnswerIsLearnedOnlyForTheQueryItAnswers) {
    const std::vector<uint8_t> answer = message(0x77, "m.test", 1, true, {{"m.test", 1, 60, addr}});
    // Gives the flow of the query with one field changed, so a case that fails points at the one
    // field the comparison missed.
    const auto changed = [](std::function<void(dns_flow&)> change) {
        dns_flow f = flow(5100);
        change(f);
        return f;
    };
    struct {
        const char* what;
        dns_flow flow;
        std::vector<uint8_t> answer;
        bool learned;
    } const cases[] = {
        {"the answer to the query", flow(5100), answer, true},
        {"another id", flow(5100), message(0x78, "m.test", 1, true, {{"m.test", 1, 60, addr}}), false},
        {"another name", flow(5100), message(0x77, "n.test", 1, true, {{"n.test", 1, 60, addr}}), false},
        {"another type", flow(5100), message(0x77, "m.test", 28, true, {{"m.test", 1, 60, addr}}), false},
        {"another client port", flow(5101), answer, false},
        {"another client", changed([](dns_flow& f) { f.client[3] = 3; }), answer, false},
        {"another server", changed([](dns_flow& f) { f.server[3] = 4; }), answer, false},
        {"another server port", changed([](dns_flow& f) { f.server_port = 5353; }), answer, false},
        {"the same bytes as IPv6 addresses", changed([](dns_flow& f) { f.family = ip_family::v6; }), answer, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dns_clear_tables();
        dns_remember_query(flow(5100), message(0x77, "M.test", 1, false));
        dns_udp_answer(c.flow, c.answer);
        // Both caches are checked, since a refused answer must leave neither a host record nor a
        // reverse name. The total count is used because the answer for "n.test" would be stored
        // under another name than the one queried.
        EXPECT_EQ(dns_host_count() != 0, c.learned);
        EXPECT_EQ(reverse_known(addr), c.learned);
    }
    // A query over TCP is not answered over UDP on the same ports.
    dns_clear_tables();
    // The ports and addresses are the same here, so only the transport keeps the two apart.
    dns_remember_query(flow(5102, transport::tcp), dns_tcp_framed(message(0x77, "m.test", 1, false)));
    dns_udp_answer(flow(5102), answer);
    EXPECT_EQ(dns_host_count(), 0u);
    // Nothing is kept for a message without a question.
    dns_clear_tables();
    // Twelve zero bytes are a complete header that announces no question, so there is no name or
    // type a later answer could be matched with.
    dns_remember_query(flow(5103), std::vector<uint8_t>(12, 0));
    EXPECT_EQ(dns_pending_count(), 0u);
}

TEST_F(DnsObserve, AQueryIsAnsweredWithinItsTenSeconds) {
    // Tries the last millisecond at which an answer counts and the first at which it does not. The
    // tables are cleared in each round, so the record learned in the first cannot pass for one
    // from the second.
    for (const uint64_t wait : {dns_pending_life_ms - 1, dns_pending_life_ms}) {
        dns_clear_tables();
        dns_remember_query(flow(1002), message(7, "b.test", 1, false));
        manual_now_ms += wait;
        dns_udp_answer(flow(1002), message(7, "b.test", 1, true, {{"b.test", 1, 60, addr}}));
        EXPECT_EQ(cached_ttls("b.test").size(), wait < dns_pending_life_ms ? 1u : 0u) << wait;
    }
}

// Which records of a matched answer are cached for the question "q.test" (A).
TEST_F(DnsObserve, WhichRecordsTeachAnAddress) {
    // A record that is no address. It makes the answer count 1, which takes the parser past its
    // early return for empty answers and on to the other sections.
    const rr txt{"q.test", 16, 60, {3, 'a', 'b', 'c'}};
    // Builds count CNAMEs from "q.test" through "c1.test", "c2.test" and so on, and an address for
    // the last name. The chain has count + 1 names: cnames(7) has eight and just fits, while with
    // cnames(8) the owner of the address is the ninth and is not reached.
    const auto cnames = [](int count) {
        std::vector<rr> chain;
        std::string owner = "q.test";
        for (int i = 1; i <= count; ++i) {
            const std::string next = "c" + std::to_string(i) + ".test";
            chain.push_back({owner, 5, 60, target(next)});
            owner = next;
        }
        chain.push_back({owner, 1, 60, addr});
        return chain;
    };
    using strings = std::vector<std::string>;
    // Expected records are written as address or "empty" with the TTL. "empty/300" means the
    // answer was read but gave no usable address and no chain TTL; "empty/60" or "empty/70"
    // carries the TTL of the CNAMEs followed; an empty list means parsing stopped before anything
    // was cached. Where the address comes from the additional section, the first pass has already
    // stored an empty record, and the case expects the address alone to remain.
    struct {
        const char* what;
        std::vector<uint8_t> answer;
        strings records;
    } const cases[] = {
        {"an additional record naming the question is never cached",
         sections(1, 0x8180, "q.test", 1, {txt}, {}, {{"q.test", 1, 60, addr}}), {"empty/300"}},
        {"nor is an authority record naming it",
         sections(1, 0x8180, "q.test", 1, {txt}, {{"q.test", 1, 60, addr}}, {}), {"empty/300"}},
        {"the CNAME target's address in the additional section is",
         sections(1, 0x8180, "q.test", 1, {{"q.test", 5, 60, target("b.test")}}, {}, {{"b.test", 1, 600, addr}}),
         {"93.184.216.34/60"}},
        {"an additional address is not added to one from the answer section",
         sections(1, 0x8180, "q.test", 1, {{"q.test", 5, 60, target("b.test")}, {"b.test", 1, 60, addr}}, {},
                  {{"b.test", 1, 60, addr2}}),
         {"93.184.216.34/60"}},
        {"an address of another class", message(1, "q.test", 1, true, {{"q.test", 1, 60, addr, 3}}), {"empty/300"}},
        {"an AAAA record in an A answer", message(1, "q.test", 1, true, {{"q.test", 28, 60, std::vector<uint8_t>(16, 1)}}),
         {"empty/300"}},
        {"an A record of 5 bytes", message(1, "q.test", 1, true, {{"q.test", 1, 60, {1, 2, 3, 4, 5}}}), {"empty/300"}},
        {"another name's address", message(1, "q.test", 1, true, {{"other.test", 1, 60, addr}}), {"empty/300"}},
        {"a CNAME of another class is not followed",
         message(1, "q.test", 1, true, {{"q.test", 5, 60, target("b.test"), 3}, {"b.test", 1, 60, addr}}),
         {"empty/300"}},
        {"a CNAME of another name is not followed",
         message(1, "q.test", 1, true, {{"x.test", 5, 60, target("b.test")}, {"b.test", 1, 60, addr}}),
         {"empty/300"}},
        {"a CNAME without a target ends the chain",
         message(1, "q.test", 1, true, {{"q.test", 5, 70, {}}, {"b.test", 1, 60, addr}}), {"empty/70"}},
        {"a chain of eight names is followed", message(1, "q.test", 1, true, cnames(7)), {"93.184.216.34/60"}},
        {"a ninth name is not", message(1, "q.test", 1, true, cnames(8)), {"empty/60"}},
        {"a chain TTL of 0 makes an empty record live 300 s",
         message(1, "q.test", 1, true, {{"q.test", 5, 0, target("b.test")}}), {"empty/300"}},
        {"so does one of 4294967295",
         message(1, "q.test", 1, true, {{"q.test", 5, 4294967295u, target("b.test")}}), {"empty/300"}},
        {"a response without QR teaches nothing", sections(1, 0x0180, "q.test", 1, {{"q.test", 1, 60, addr}}, {}, {}),
         {}},
        {"an answer section cut short teaches nothing",
         [] {
             auto m = message(1, "q.test", 1, true, {{"q.test", 1, 60, addr}});
             // Takes the last byte off the address, so the record claims four bytes of data where
             // three are left and reading the answer section fails.
             m.pop_back();
             return m;
         }(),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dns_clear_tables();
        dns_remember_query(flow(5200), message(1, "q.test", 1, false));
        // The temporary buffer lives until the end of the whole statement, so its span stays valid
        // during the call.
        dns_udp_answer(flow(5200), exact_buffer(c.answer).span());
        EXPECT_EQ(cached_a("q.test"), c.records);
    }
}

TEST_F(DnsObserve, ACnameLoopCachesTheAddressOnce) {
    // dns_log writes nothing without a log callback, so the capture has to exist before the answer
    // is fed.
    log_capture log;
    dns_remember_query(flow(5300), message(1, "q.test", 1, false));
    // The second CNAME leads back to "q.test", which ends the chain at two names. Were "q.test"
    // added again, the search would go round once more and find the address of "b.test" a second
    // time.
    dns_udp_answer(flow(5300), message(1, "q.test", 1, true,
                                       {{"q.test", 5, 60, target("b.test")},
                                        {"b.test", 5, 60, target("q.test")},
                                        {"b.test", 1, 60, addr}}));
    EXPECT_EQ(cached_a("q.test"), std::vector<std::string>{"93.184.216.34/60"});
    EXPECT_EQ(log_capture::count("[DNS-UDP] cache A via CNAME: host=q.test owner=b.test ip=93.184.216.34"), 1u);
}

TEST_F(DnsObserve, AMessageShorterThanAHeaderIsOnlyLogged) {
    log_capture log;
    // Calls the parser directly because the path through dns_udp_answer would not reach it: a
    // message this short has no readable question, matches no query and is dropped there without a
    // log line.
    parse_dns_message(exact_buffer({0x12, 0x34, 0x81, 0x80, 0}).span(), "DNS-UDP");
    EXPECT_TRUE(log_capture::has("[DNS-UDP] parse fail: payload too short (5 bytes)"));
    EXPECT_EQ(dns_host_count(), 0u);
}

// Over TCP a message is parsed when its last byte arrives, not one byte
// earlier; lengths no message can have empty the stream's buffer.
TEST_F(DnsObserve, TcpMessagesAreTakenWhenTheirLastByteArrives) {
    const dns_flow f = flow(6000, transport::tcp);
    // A learned answer uses up its query, so every step needs a new one. Clearing the tables also
    // keeps a record from an earlier step from making a later check pass.
    const auto remember = [&] {
        dns_clear_tables();
        dns_remember_query(f, dns_tcp_framed(message(1, "q.test", 1, false)));
    };
    const auto framed = dns_tcp_framed(message(1, "q.test", 1, true, {{"q.test", 1, 60, addr}}));
    const auto feed = [&](const std::vector<uint8_t>& data) { dns_tcp_stream_feed(f, exact_buffer(data).span(), false); };

    remember();
    // All but one byte is held: the buffer has one byte less than the stated length plus two, so
    // the loop stops and waits.
    feed(std::vector<uint8_t>(framed.begin(), framed.end() - 1));
    EXPECT_TRUE(cached_a("q.test").empty()) << "one byte short";
    feed({framed.back()});
    EXPECT_EQ(cached_a("q.test"), std::vector<std::string>{"93.184.216.34/60"}) << "completed by its last byte";

    remember();
    // The zero length empties the whole buffer, with the complete message behind it. The query was
    // not used up by that, so the same answer sent again is still learned.
    std::vector<uint8_t> zero_first = {0, 0};
    zero_first.insert(zero_first.end(), framed.begin(), framed.end());
    feed(zero_first);
    EXPECT_TRUE(cached_a("q.test").empty()) << "a message after a zero length is dropped with it";
    feed(framed);
    EXPECT_EQ(cached_a("q.test").size(), 1u) << "the stream goes on afterwards";

    remember();
    // 0xFFFE with its two length bytes would need 65536 bytes. If the stream waited for them, the
    // good message that follows would be taken as part of this one.
    feed({0xFF, 0xFE});  // 65534: more than the buffer could ever hold
    feed(framed);
    EXPECT_EQ(cached_a("q.test").size(), 1u) << "an impossible length empties the buffer at once";

    // The longest message (65533 bytes) fills the 65535-byte buffer exactly.
    remember();
    std::vector<uint8_t> longest = message(1, "q.test", 1, true, {{"q.test", 1, 60, addr}});
    // The added zeros lie behind the one answer record. The parser reads as many records as the
    // header counts, so the padding does not disturb it.
    longest.resize(65533);
    const auto longest_framed = dns_tcp_framed(longest);
    // Split into 30000 and 35535 bytes. The second part is exactly the space left, so this fails
    // if the buffer is cleared when it is merely full and not overfull.
    feed(std::vector<uint8_t>(longest_framed.begin(), longest_framed.begin() + 30000));
    feed(std::vector<uint8_t>(longest_framed.begin() + 30000, longest_framed.end()));
    EXPECT_EQ(cached_a("q.test").size(), 1u) << "the longest message";

    // A segment longer than the buffer is never kept.
    remember();
    std::vector<uint8_t> oversized = framed;
    // 65536 bytes, one more than the buffer takes. A complete answer stands at the front, but the
    // segment is refused as a whole before any message is looked for.
    oversized.resize(dns_stream_buffer + 1);
    feed(oversized);
    EXPECT_TRUE(cached_a("q.test").empty()) << "a segment longer than the buffer";
}

// A query cut inside its question by the segment's end is not remembered, and
// nothing past the segment is read.
TEST_F(DnsObserve, ATcpQueryCutInsideItsQuestionIsNotRemembered) {
    const auto framed = dns_tcp_framed(message(1, "q.test", 1, false));
    // Keeps the two length bytes, the 12-byte header and four bytes of the name, which ends inside
    // the label "test". The length prefix still states the full size, so reading has to stop at
    // the end of the segment instead.
    dns_remember_query(flow(6100, transport::tcp),
                       exact_buffer(std::vector<uint8_t>(framed.begin(), framed.begin() + 2 + 12 + 4)).span());
    EXPECT_EQ(dns_pending_count(), 0u);
    // Cut after its question (in an EDNS record) it still names that question.
    const auto with_edns = dns_tcp_framed(dns_query_message(2, "q.test", 1, true).bytes());
    // Three bytes are missing, so the stated length is larger than what is there.
    // dns_remember_query passes on the shorter part, and the question in it is whole.
    dns_remember_query(flow(6100, transport::tcp),
                       exact_buffer(std::vector<uint8_t>(with_edns.begin(), with_edns.end() - 3)).span());
    EXPECT_EQ(dns_pending_count(), 1u);
}

TEST_F(DnsObserve, AStreamInUseOutlivesNewerOnes) {
    const auto stream = [](int i) { return flow(static_cast<uint16_t>(7000 + i), transport::tcp); };
    const auto framed = dns_tcp_framed(message(9, "t.test", 1, true, {{"t.test", 1, 60, addr}}));
    // Opens 65 streams, one more than the limit. Just before the last is opened, stream 0 gets one
    // more byte, which moves it from the back of the list to the front.
    for (int i = 0; i <= static_cast<int>(dns_stream_limit); ++i) {
        dns_remember_query(stream(i), dns_tcp_framed(message(9, "t.test", 1, false)));
        dns_tcp_stream_feed(stream(i), std::span(framed).first(5), false);
        if (i == static_cast<int>(dns_stream_limit) - 1) dns_tcp_stream_feed(stream(0), std::span(framed).subspan(5, 1), false);
    }
    // Stream 0 was used last but one before the newest came: stream 1 went.
    dns_tcp_stream_feed(stream(1), std::span(framed).subspan(5), false);
    EXPECT_TRUE(cached_ttls("t.test").empty());
    // Stream 0 already holds six bytes, five from its first segment and one from the second, so
    // the rest starts at offset 6. The answer is learned only if those six were kept.
    dns_tcp_stream_feed(stream(0), std::span(framed).subspan(6), false);
    EXPECT_EQ(cached_ttls("t.test"), std::vector<uint32_t>{60});
}

}  // namespace
}  // namespace vqb
