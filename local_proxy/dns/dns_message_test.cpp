/*
 * Checks the message readers against packets assembled by dns_wire_builder. One table drives name
 * reading through valid, oversized, looping and truncated input, and a second test reads a whole
 * response field by field, then again at each shorter length of its record.
 */
#include "dns/dns_message.h"

#include <gtest/gtest.h>

#include <string>

#include "dns_wire_builder.h"

namespace {

// The end is where reading resumes in the original stream, not where the last pointer led.
struct name_case {
    const char* what;
    dns_wire_builder msg;
    size_t start;
    bool ok;
    std::string text;  // when ok
    size_t end;        // read position afterwards, when ok
};

// A name of `labels` labels of 63 letters each, plus a last label of `tail` letters.
std::string long_name(int labels, size_t tail) {
    std::string s;
    for (int i = 0; i < labels; ++i) s += std::string(63, 'a') + ".";
    return s + std::string(tail, 'b');
}

// Ten pointers chained one after the other before a final name.
dns_wire_builder pointer_chain(int jumps) {
    dns_wire_builder b;
    b.name("end.example");  // offset 0, 13 bytes
    uint16_t target = 0;
    // Each pointer takes 2 bytes and targets the one before it, the first targeting the name at 0.
    // Pointer k, from 0, sits at 13 + 2k, so starting at the last of ten (offset 31) makes ten
    // jumps and ends at 33.
    for (int i = 0; i < jumps; ++i) {
        const auto at = static_cast<uint16_t>(b.size());
        b.pointer(target);
        target = at;
    }
    return b;
}

TEST(DnsMessage, ReadName) {
    // On the wire this takes two bytes more than its text, the first length byte and the root
    // label: 255 for 253 characters.
    const std::string max_name = long_name(3, 61);  // 3 * 64 + 61 = 253 characters
    const std::string too_long = long_name(3, 62);
    name_case cases[] = {
        {"plain, folded to lower case", dns_wire_builder().name("WWW.Example.COM"), 0, true, "www.example.com", 17},
        {"root name", dns_wire_builder().u8(0), 0, true, "", 1},
        {"pointer to an earlier name", dns_wire_builder().name("example.com").labels("www").pointer(0), 13, true,
         "www.example.com", 19},
        {"253 characters", dns_wire_builder().name(max_name), 0, true, max_name, max_name.size() + 2},
        {"254 characters", dns_wire_builder().name(too_long), 0, false, "", 0},
        {"ten jumps", pointer_chain(10), 13 + 2 * 9, true, "end.example", 13 + 2 * 10},
        {"eleven jumps", pointer_chain(11), 13 + 2 * 10, false, "", 0},
        {"pointer to itself", dns_wire_builder().pointer(0), 0, false, "", 0},
        {"two pointers in a loop", dns_wire_builder().pointer(2).pointer(0), 0, false, "", 0},
        {"pointer past the end", dns_wire_builder().labels("a").pointer(200), 0, false, "", 0},
        {"pointer cut in half", dns_wire_builder().labels("a").u8(0xC0), 0, false, "", 0},
        {"label runs past the end", dns_wire_builder().u8(5).raw({'a', 'b'}), 0, false, "", 0},
        {"no root label", dns_wire_builder().labels("abc"), 0, false, "", 0},
        {"0x40 label kind", dns_wire_builder().u8(0x41).raw({'a', 0}), 0, false, "", 0},
        {"0x80 label kind", dns_wire_builder().u8(0x81).raw({'a', 0}), 0, false, "", 0},
        {"start past the end", dns_wire_builder().name("a"), 3, false, "", 0},
    };
    for (const name_case& c : cases) {
        size_t pos = c.start;
        dns_name out;
        EXPECT_EQ(dns_read_name(c.msg.bytes(), &pos, &out), c.ok) << c.what;
        // After a failure the position is unspecified, so only the result is compared.
        if (!c.ok) continue;
        EXPECT_EQ(std::string(out.view()), c.text) << c.what;
        EXPECT_EQ(pos, c.end) << c.what;
    }
}

TEST(DnsMessage, RecordBoundsAndFields) {
    dns_wire_builder msg;
    // The header takes 12 bytes and the question 9 (5 for the name, 4 for type and class), so the
    // record starts at 21. Its owner is a pointer to offset 12, the question's name.
    msg.header(7, 0x8180, 1, 1, 0, 0).question("a.b", 1).pointer(12).rr_body(1, 300, {1, 2, 3, 4});
    dns_header h;
    ASSERT_TRUE(dns_read_header(msg.bytes(), &h));
    EXPECT_EQ(h.id, 7);
    EXPECT_TRUE(h.is_response());
    EXPECT_EQ(h.qdcount, 1);
    size_t pos = kDnsHeaderSize;
    dns_question q;
    ASSERT_TRUE(dns_read_question(msg.bytes(), &pos, &q));
    EXPECT_EQ(q.name.view(), "a.b");
    dns_record rr;
    ASSERT_TRUE(dns_read_record(msg.bytes(), &pos, &rr));
    EXPECT_EQ(rr.owner.view(), "a.b");
    EXPECT_EQ(rr.ttl, 300u);
    EXPECT_EQ(rr.rdlength, 4);
    EXPECT_EQ(pos, msg.size());
    // rdata is an offset, so it must index the message itself and land on the first address byte.
    EXPECT_EQ(msg.bytes()[rr.rdata], 1);

    // Every cut of the record fails rather than reading past the end.
    for (size_t cut = kDnsHeaderSize + 9; cut < msg.size(); ++cut) {
        const dns_bytes part(msg.bytes().data(), cut);
        // Set anew for each cut, since the failed read before it may have moved the position.
        size_t p = kDnsHeaderSize + 9;
        EXPECT_FALSE(dns_read_record(part, &p, &rr)) << cut;
    }
    // Eleven bytes leave the last header field one byte short.
    EXPECT_FALSE(dns_read_header(dns_bytes(msg.bytes().data(), 11), &h));
}

}  // namespace
