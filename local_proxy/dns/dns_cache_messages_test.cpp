/*
 * Exercises the cache at the level of DNS messages. Queries made with dns_wire_builder are
 * rewritten by dns_cache_answer_query, and responses go through dns_cache_snoop_response before
 * the cache is read back. Where an answer is compared as a whole message, a wrong flag, count, TTL
 * or record order shows up. Tests that need stored AAAA answers switch IPv6 on first, and the
 * expiry test moves the clock instead of waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/dns_cache.h"
#include "dns_cache_test_support.h"
#include "dns/dns_message.h"
#include "dns_wire_builder.h"
#include "dns/dns_config.h"

namespace {

using DnsAnswer = dns_cache_fixture;
using DnsSnoop = dns_cache_fixture;

struct answered {
    int result;
    std::vector<uint8_t> bytes;  // the first out_len bytes of the rewritten message
};

answered answer(const dns_wire_builder& query, size_t capacity = kDnsAnswerCapacity) {
    // At least as large as the query even when the capacity is smaller, so the copy fits; the
    // function is still told the capacity asked for.
    std::vector<uint8_t> buf(std::max(capacity, query.size()));
    std::copy(query.bytes().begin(), query.bytes().end(), buf.begin());
    size_t out_len = 0;
    const int r = dns_cache_answer_query(reinterpret_cast<char*>(buf.data()), query.size(), capacity, &out_len);
    buf.resize(r > 0 ? out_len : 0);
    return {r, buf};
}

TEST_F(DnsAnswer, RewritesAnAQueryIntoTheCachedAnswer) {
    dns_cache_add_a("example.com", ipv4_net("93.184.216.34"), 60);
    dns_cache_add_a("example.com", ipv4_net("93.184.216.35"), 30);
    // The capitals must not prevent the hit, and they must come back: the question is left as
    // sent, hence the same spelling in the expected message.
    const answered a = answer(dns_query_message(0xBEEF, "Example.com", kDnsTypeA, true));
    ASSERT_EQ(a.result, 1);
    dns_wire_builder want;
    want.header(0xBEEF, 0x8180, 1, 2, 0, 0).question("Example.com", kDnsTypeA);
    want.pointer(12).rr_body(kDnsTypeA, 60, ipv4_bytes("93.184.216.34"));
    want.pointer(12).rr_body(kDnsTypeA, 30, ipv4_bytes("93.184.216.35"));
    EXPECT_EQ(a.bytes, want.bytes());
}

TEST_F(DnsAnswer, RewritesAnAaaaQueryWhenIpv6IsOn) {
    // Has to come before the add, as AAAA answers are not stored under the name while IPv6 is off.
    configure_dns({.ipv6_enable = true});
    dns_cache_add_aaaa("v6.example", ipv6_bytes("2001:db8::1").data(), 100);
    const answered a = answer(dns_query_message(1, "v6.example", kDnsTypeAAAA));
    ASSERT_EQ(a.result, 1);
    dns_wire_builder want;
    want.header(1, 0x8180, 1, 1, 0, 0).question("v6.example", kDnsTypeAAAA);
    want.pointer(12).rr_body(kDnsTypeAAAA, 100, ipv6_bytes("2001:db8::1"));
    EXPECT_EQ(a.bytes, want.bytes());
}

// The TTL sent is the stored one until fewer seconds than that are left.
TEST_F(DnsAnswer, TtlSentIsTheStoredTtlCappedByTheTimeLeft) {
    dns_cache_add_a("example.com", ipv4_net("1.2.3.4"), 60);
    // The entry expires 360 s after the insert. At 300 s 60 are left, so the full TTL goes out; at
    // 330 s it is 30. At 359.5 s less than a whole second is left, so the result is 0 although the
    // entry has not expired yet.
    struct step {
        double at_s;  // since insertion
        int result;
        uint32_t ttl;
    } steps[] = {{0, 1, 60}, {100, 1, 60}, {300, 1, 60}, {330, 1, 30}, {359, 1, 1}, {359.5, 0, 0}, {360, 0, 0}};
    double now_s = 0;
    for (const step& s : steps) {
        advance_s(s.at_s - now_s);
        now_s = s.at_s;
        const answered a = answer(dns_query_message(2, "example.com", kDnsTypeA));
        ASSERT_EQ(a.result, s.result) << s.at_s;
        if (s.result != 1) continue;
        // The message ends with a TTL of 4 bytes, a length of 2 and an address of 4, so the TTL
        // starts 10 bytes before the end.
        const size_t ttl_at = a.bytes.size() - 10;
        EXPECT_EQ(a.bytes[ttl_at] << 24 | a.bytes[ttl_at + 1] << 16 | a.bytes[ttl_at + 2] << 8 | a.bytes[ttl_at + 3],
                  static_cast<int>(s.ttl))
            << s.at_s;
    }
}

TEST_F(DnsAnswer, AaaaWhileIpv6IsOffGetsAnEmptyAnswer) {
    const dns_wire_builder q = dns_query_message(0x0102, "v6.example", kDnsTypeAAAA, true);
    const answered a = answer(q);
    ASSERT_EQ(a.result, 2);
    // Only the 12 header bytes may change: same ID, flags 0x8180, one question, other counts zero.
    // The rest of the query and its length stay.
    std::vector<uint8_t> want = q.bytes();
    const uint8_t header[] = {0x01, 0x02, 0x81, 0x80, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), want.begin());
    EXPECT_EQ(a.bytes, want);
}

TEST_F(DnsAnswer, RefusesWhatItDoesNotAnswer) {
    // IPv6 is on so that the AAAA case below is a plain miss with 0, not the empty answer with 2.
    configure_dns({.ipv6_enable = true});
    dns_cache_add_a("example.com", ipv4_net("1.2.3.4"), 60);
    dns_wire_builder response;
    response.header(3, 0x8180, 1, 0, 0, 0).question("example.com", kDnsTypeA);
    dns_wire_builder opcode_status;
    // 0x11 in the high byte is opcode 2 together with recursion desired.
    opcode_status.header(3, 0x1100, 1, 0, 0, 0).question("example.com", kDnsTypeA);
    dns_wire_builder no_question;
    no_question.header(3, 0x0100, 0, 0, 0, 0);
    dns_wire_builder cut_question;
    cut_question.header(3, 0x0100, 1, 0, 0, 0).name("example.com").u16(1);
    dns_wire_builder eleven_bytes;
    eleven_bytes.raw({0, 3, 1, 0, 0, 1, 0, 0, 0, 0, 0});
    struct refusal {
        const char* what;
        dns_wire_builder msg;
        int result;
    } cases[] = {
        {"MX query", dns_query_message(3, "example.com", 15), -1},
        {"a response", response, -1},
        {"opcode 2", opcode_status, -1},
        {"no question", no_question, -1},
        {"question cut short", cut_question, -1},
        {"11 bytes", eleven_bytes, -1},
        {"name not cached", dns_query_message(3, "other.example", kDnsTypeA), 0},
        {"type not cached", dns_query_message(3, "example.com", kDnsTypeAAAA), 0},
    };
    for (const refusal& c : cases) {
        EXPECT_EQ(answer(c.msg).result, c.result) << c.what;
    }
    size_t out_len = 0;
    char msg[32] = {};
    EXPECT_EQ(dns_cache_answer_query(nullptr, 20, 20, &out_len), -1);
    EXPECT_EQ(dns_cache_answer_query(msg, 20, 32, nullptr), -1);
}

TEST_F(DnsAnswer, AnswerThatDoesNotFitIsLeftToUpstream) {
    dns_cache_add_a("example.com", ipv4_net("1.2.3.4"), 60);
    dns_cache_add_a("example.com", ipv4_net("1.2.3.5"), 60);
    const dns_wire_builder q = dns_query_message(4, "example.com", kDnsTypeA);
    const size_t question_end = q.size();
    // Two A records take 16 bytes each. With one byte less nothing is sent, not even the record
    // that would fit.
    EXPECT_EQ(answer(q, question_end + 2 * 16 - 1).result, 0);
    EXPECT_EQ(answer(q, question_end + 2 * 16).result, 1);
}

TEST_F(DnsSnoop, CnameChainMapsBothNamesAndTheAddressBackToTheQuestion) {
    dns_wire_builder r;
    r.header(5, 0x8180, 1, 2, 0, 0).question("n.example", kDnsTypeA);
    // The CNAME target and the address owner differ in letter case and must still match. The TTL
    // is min(300, 100) = 100 under both names.
    r.cname("n.example", 100, "M.example").a("m.EXAMPLE", 300, "5.6.7.8");
    dns_cache_snoop_response(reinterpret_cast<const char*>(r.bytes().data()), r.size());
    for (const char* name : {"n.example", "m.example"}) {
        dns_lookup_result found;
        ASSERT_EQ(dns_cache_lookup(name, kDnsTypeA, &found), 1) << name;
        EXPECT_EQ(found.answers[0].ipv4, ipv4_net("5.6.7.8"));
        EXPECT_EQ(found.answers[0].ttl, 100u);
    }
    dns_reverse_record rec;
    rec.ipv4 = ipv4_net("5.6.7.8");
    EXPECT_GT(dns_reverse_lookup(&rec), 0);
    EXPECT_STREQ(rec.name, "n.example");
}

TEST_F(DnsSnoop, CompressedOwnersAndAaaaAnswers) {
    configure_dns({.ipv6_enable = true});
    dns_wire_builder r;
    r.header(6, 0x8180, 1, 2, 0, 1).question("v6.example", kDnsTypeAAAA);
    // Offset 12 is the question name, so the compressed owner has to resolve to v6.example.
    r.pointer(12).rr_body(kDnsTypeAAAA, 50, ipv6_bytes("2001:db8::5"));
    r.pointer(12).rr_body(kDnsTypeA, 50, ipv4_bytes("1.1.1.1"));  // not the asked type
    r.opt();
    dns_cache_snoop_response(reinterpret_cast<const char*>(r.bytes().data()), r.size());
    dns_lookup_result found;
    ASSERT_EQ(dns_cache_lookup("v6.example", kDnsTypeAAAA, &found), 1);
    EXPECT_EQ(found.count, 1);
    EXPECT_EQ(dns_cache_lookup("v6.example", kDnsTypeA, &found), 0);
}

// Builds a response to an A query for q.example whose records are given by `add`.
template <class F>
dns_wire_builder response(uint16_t flags, uint16_t an, uint16_t ns, uint16_t ar, F add) {
    // The counts go into the header as given, whatever the callback writes. That lets a case move
    // the same record to another section or claim a record that is not there.
    dns_wire_builder r;
    r.header(9, flags, 1, an, ns, ar).question("q.example", kDnsTypeA);
    add(r);
    return r;
}

TEST_F(DnsSnoop, LearnsOnlyFromWellFormedAnswersWithinItsLimits) {
    // Links q.example to c1.example and so on, with the address on the last name. Seven links make
    // eight names, the most the chain holds; with eight links the address hangs on a ninth name
    // and is not reached.
    auto chain = [](int links) {
        return [links](dns_wire_builder& r) {
            std::string owner = "q.example";
            for (int i = 1; i <= links; ++i) {
                const std::string target = "c" + std::to_string(i) + ".example";
                r.cname(owner, 100, target);
                owner = target;
            }
            r.a(owner, 100, "7.7.7.7");
        };
    };
    // With 31 records in front the wanted one is the 32nd and still read; with 32 it lies past the
    // limit.
    auto padded = [](int padding) {  // `padding` unrelated records first
        return [padding](dns_wire_builder& r) {
            for (int i = 0; i < padding; ++i) r.a("pad.example", 10, "1.1.1.1");
            r.a("q.example", 100, "7.7.7.7");
        };
    };
    struct snoop_case {
        const char* what;
        dns_wire_builder msg;
        bool learns;
    } cases[] = {
        {"plain answer", response(0x8180, 1, 0, 0, padded(0)), true},
        {"answer in the additional section", response(0x8180, 0, 0, 1, padded(0)), true},
        {"answer in the authority section only", response(0x8180, 0, 1, 0, padded(0)), false},
        {"32nd record", response(0x8180, 32, 0, 0, padded(31)), true},
        {"33rd record", response(0x8180, 33, 0, 0, padded(32)), false},
        {"seven CNAME links", response(0x8180, 8, 0, 0, chain(7)), true},
        {"eight CNAME links", response(0x8180, 9, 0, 0, chain(8)), false},
        {"RCODE 2", response(0x8182, 1, 0, 0, padded(0)), false},
        {"not a response", response(0x0100, 1, 0, 0, padded(0)), false},
        {"count beyond the records", response(0x8180, 2, 0, 0, padded(0)), false},
        {"address of 5 bytes", response(0x8180, 1, 0, 0, [](dns_wire_builder& r) {
             r.name("q.example").rr_body(kDnsTypeA, 100, {7, 7, 7, 7, 7});
         }), false},
        {"class CH", response(0x8180, 1, 0, 0, [](dns_wire_builder& r) {
             r.name("q.example").rr_body(kDnsTypeA, 100, ipv4_bytes("7.7.7.7"), 3);
         }), false},
        {"CNAME target past its RDATA", response(0x8180, 2, 0, 0, [](dns_wire_builder& r) {
             // The label has no terminating zero within the 2 bytes of RDATA. The well-formed A
             // record after it is lost too, since one bad record rejects the response.
             r.name("q.example").rr_body(kDnsTypeCNAME, 100, {1, 'x'});
             r.a("q.example", 100, "7.7.7.7");
         }), false},
    };
    for (const snoop_case& c : cases) {
        // The cases share one name, so an answer left over from an earlier case would falsify the
        // result.
        dns_cache_free();
        dns_cache_init(nullptr);
        dns_cache_snoop_response(reinterpret_cast<const char*>(c.msg.bytes().data()), c.msg.size());
        dns_lookup_result found;
        EXPECT_EQ(dns_cache_lookup("q.example", kDnsTypeA, &found), c.learns ? 1 : 0) << c.what;
    }
}

TEST_F(DnsSnoop, CnameLoopEndsAndTakesTheSmallestTtl) {
    dns_wire_builder r;
    r.header(10, 0x8180, 1, 4, 0, 0).question("a.example", kDnsTypeA);
    // The CNAME back to a.example ends the walk, but its TTL counts: 40 caps the 200 of
    // b.example's address, while the 30 of a.example's own is already lower.
    r.cname("a.example", 500, "b.example").cname("b.example", 40, "a.example");
    r.a("b.example", 200, "8.8.4.4").a("a.example", 30, "8.8.8.8");
    dns_cache_snoop_response(reinterpret_cast<const char*>(r.bytes().data()), r.size());
    dns_lookup_result found;
    ASSERT_EQ(dns_cache_lookup("a.example", kDnsTypeA, &found), 1);
    ASSERT_EQ(found.count, 2);
    // This address comes first because the chain starts at the question, though its record is last
    // in the message.
    EXPECT_EQ(found.answers[0].ipv4, ipv4_net("8.8.8.8"));
    EXPECT_EQ(found.answers[0].ttl, 30u);
    EXPECT_EQ(found.answers[1].ipv4, ipv4_net("8.8.4.4"));
    EXPECT_EQ(found.answers[1].ttl, 40u);
    ASSERT_EQ(dns_cache_lookup("b.example", kDnsTypeA, &found), 1);
    EXPECT_EQ(found.count, 1);
}

}  // namespace
