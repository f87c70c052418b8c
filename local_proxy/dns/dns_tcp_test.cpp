/*
 * Checks the TCP framing of DNS from both sides: queries answered out of the cache, and responses
 * read on their way to the client. The fixture holds two buffers, buf for the incoming bytes and
 * out for those queued for the client; a test frames messages into buf, calls the function and
 * compares what is left in buf with what was added to out. The position tracker is tested apart,
 * as it needs neither buffers nor cache.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "dns/dns_cache.h"
#include "dns_cache_test_support.h"
#include "dns/dns_message.h"
#include "dns_wire_builder.h"

namespace {

// The buffer of what the client sent, and the queue of bytes for the client.
class DnsTcp : public dns_cache_fixture {
protected:
    byte_buffer buf;
    byte_buffer out;

    void SetUp() override {
        dns_cache_fixture::SetUp();
        ASSERT_EQ(buffer_alloc(&buf, 8192, 0), 8192);
        ASSERT_EQ(buffer_alloc(&out, 16, 0), 16);  // answers must grow it
    }
    void TearDown() override {
        buffer_free(&buf);
        buffer_free(&out);
        dns_cache_fixture::TearDown();
    }
    // Appends the message behind its big-endian length. `keep` counts the two prefix bytes as
    // well, so a value of 10 leaves 8 bytes of the message, while the prefix still announces its
    // full size.
    void append_framed(const std::vector<uint8_t>& msg, size_t keep = SIZE_MAX) {
        std::vector<uint8_t> framed = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
        framed.insert(framed.end(), msg.begin(), msg.end());
        framed.resize(std::min(keep, framed.size()));
        ASSERT_LE(buf.idx + buf.len + framed.size(), buf.capacity);
        std::copy(framed.begin(), framed.end(), buf.data + buf.idx + buf.len);
        buf.len += static_cast<int32_t>(framed.size());
    }
    // Returns a copy, so a test can take it before a call and compare afterwards.
    std::string held() const { return {buf.data + buf.idx, static_cast<size_t>(buf.len)}; }
    std::string client_received() const { return {out.data + out.idx, static_cast<size_t>(out.len)}; }
};

TEST_F(DnsTcp, AnswersCachedQueriesAndLeavesTheRestForUpstream) {
    dns_cache_add_a("cached.example", ipv4_net("1.2.3.4"), 60);
    const dns_wire_builder first = dns_query_message(1, "cached.example", kDnsTypeA);
    const dns_wire_builder second = dns_query_message(2, "other.example", kDnsTypeA);
    append_framed(first.bytes());
    append_framed(second.bytes());

    EXPECT_EQ(dns_tcp_answer_query(&buf, &out), 1);
    // The unanswered query must still be there complete with its prefix, since it is to go
    // upstream as it came.
    std::vector<uint8_t> framed_second = {0, static_cast<uint8_t>(second.size())};
    framed_second.insert(framed_second.end(), second.bytes().begin(), second.bytes().end());
    EXPECT_EQ(held(), std::string(framed_second.begin(), framed_second.end()));

    dns_wire_builder want;
    want.header(1, 0x8180, 1, 1, 0, 0).question("cached.example", kDnsTypeA).pointer(12);
    want.rr_body(kDnsTypeA, 60, ipv4_bytes("1.2.3.4"));
    const std::string got = client_received();
    ASSERT_EQ(got.size(), want.size() + 2);
    // The prefix counts only the message, not its own two bytes, hence the difference of 2 in the
    // size check above.
    EXPECT_EQ(static_cast<uint8_t>(got[0]) << 8 | static_cast<uint8_t>(got[1]), static_cast<int>(want.size()));
    EXPECT_EQ(got.substr(2), want.str());
}

TEST_F(DnsTcp, IncompleteQueryWaitsAndBadOnesFail) {
    dns_cache_add_a("cached.example", ipv4_net("1.2.3.4"), 60);
    append_framed(dns_query_message(1, "cached.example", kDnsTypeA).bytes(), 10);
    const std::string before = held();
    EXPECT_EQ(dns_tcp_answer_query(&buf, &out), 0);
    EXPECT_EQ(held(), before);

    // A failed or waiting query stays in buf. Without emptying it, the cut-off query would take
    // the next bytes as the rest of its body.
    buffer_set(&buf, 0, 0);
    append_framed(dns_query_message(1, "cached.example", 15).bytes());  // MX
    EXPECT_EQ(dns_tcp_answer_query(&buf, &out), -1);

    buffer_set(&buf, 0, 0);
    append_framed(std::vector<uint8_t>(2049, 0));
    EXPECT_EQ(dns_tcp_answer_query(&buf, &out), -1);
    EXPECT_EQ(dns_tcp_answer_query(nullptr, &out), -1);
}

TEST_F(DnsTcp, AnswersQueueBehindBytesAlreadyWaitingForTheClient) {
    dns_cache_add_a("cached.example", ipv4_net("1.2.3.4"), 60);
    append_framed(dns_query_message(7, "cached.example", kDnsTypeA).bytes());
    append_framed(dns_query_message(8, "cached.example", kDnsTypeA).bytes());
    const std::string waiting = "bytes from upstream";
    ASSERT_GT(buffer_realloc(&out, 3 + static_cast<int32_t>(waiting.size()), 0), 0);
    // The waiting bytes start at offset 3, so an answer written at data + len instead of data +
    // idx + len would overwrite their end.
    buffer_set(&out, 3, 0);
    memcpy(out.data + 3, waiting.data(), waiting.size());
    out.len = static_cast<int32_t>(waiting.size());

    EXPECT_EQ(dns_tcp_answer_query(&buf, &out), 1);
    EXPECT_EQ(buf.len, 0);
    const std::string got = client_received();
    ASSERT_GT(got.size(), waiting.size());
    EXPECT_EQ(got.substr(0, waiting.size()), waiting);
    // Two framed answers follow, in query order.
    const std::string answers = got.substr(waiting.size());
    const size_t first = static_cast<uint8_t>(answers[0]) << 8 | static_cast<uint8_t>(answers[1]);
    ASSERT_EQ(answers.size(), 2 * (first + 2));
    // Byte 3 of a framed answer is the low byte of its ID, behind two prefix bytes and the high
    // byte. The second answer begins at first + 2, which puts its ID byte at first + 2 + 3.
    EXPECT_EQ(answers[3], 7);
    EXPECT_EQ(answers[first + 2 + 3], 8);
    EXPECT_EQ(dns_tcp_answer_query(&buf, nullptr), -1);
}

TEST(DnsTcpPosition, BoundariesOnlyBetweenWholeMessages) {
    // Three messages of 3, 0 and 256 bytes. With their prefixes they end at 5, 7 and 265. The
    // empty one makes two boundaries lie only a prefix apart, and 256 needs the high length byte.
    const std::string stream = std::string{0, 3} + "abc" + std::string{0, 0} + std::string{1, 0} + std::string(256, 'x');
    const size_t boundaries[] = {0, 5, 7, stream.size()};
    // Trying every cut also splits each prefix between its two bytes, so the tracker has to carry
    // half a length over into the next call.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        dns_tcp_position pos;
        pos.advance(stream.data(), cut);
        const bool want = std::find(std::begin(boundaries), std::end(boundaries), cut) != std::end(boundaries);
        EXPECT_EQ(pos.at_boundary(), want) << cut;
        pos.advance(stream.data() + cut, stream.size() - cut);  // the rest, in a second piece
        EXPECT_TRUE(pos.at_boundary()) << cut;
    }
}

// Snooping learns from the two whole responses, skips the unfinished third and must not consume
// anything, as the client still has to get these bytes.
TEST_F(DnsTcp, SnoopsEveryCompleteResponseAndLeavesTheBuffer) {
    dns_wire_builder one;
    one.header(1, 0x8180, 1, 1, 0, 0).question("one.example", kDnsTypeA).a("one.example", 60, "1.1.1.1");
    dns_wire_builder two;
    two.header(2, 0x8180, 1, 1, 0, 0).question("two.example", kDnsTypeA).a("two.example", 60, "2.2.2.2");
    dns_wire_builder three;
    three.header(3, 0x8180, 1, 1, 0, 0).question("three.example", kDnsTypeA).a("three.example", 60, "3.3.3.3");
    buf.idx = 5;  // the held bytes need not start the block
    append_framed(one.bytes());
    append_framed(two.bytes());
    append_framed(three.bytes(), three.size());  // one byte short
    const std::string before = held();
    dns_tcp_snoop_response(&buf);
    EXPECT_EQ(held(), before);
    dns_lookup_result r;
    EXPECT_EQ(dns_cache_lookup("one.example", kDnsTypeA, &r), 1);
    EXPECT_EQ(dns_cache_lookup("two.example", kDnsTypeA, &r), 1);
    EXPECT_EQ(dns_cache_lookup("three.example", kDnsTypeA, &r), 0);

    byte_buffer lying{.idx = 0, .len = 100, .capacity = 10, .data = buf.data};  // fields beyond the block
    dns_tcp_snoop_response(&lying);
    // Returns 0 and not -1: a buffer whose fields do not fit its block is treated as empty, so the
    // call finds no query.
    EXPECT_EQ(dns_tcp_answer_query(&lying, &out), 0);
    dns_tcp_snoop_response(nullptr);
}

}  // namespace
