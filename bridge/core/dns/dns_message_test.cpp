// Reading names, questions and records: what decodes, and what is refused
// rather than misread. Messages lie in buffers of exactly their size, so a
// read one byte past the end is caught.
#include "dns/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_wire_builder.h"
#include "testing/exact_buffer.h"

namespace vqb {
namespace {

// `count` pointers, each to the next, the last to the name "end" behind them
// (offsets as in a message, the chain starting at 12).
dns_wire_builder pointer_chain(int count) {
    dns_wire_builder b;
    for (int i = 1; i <= count; ++i) b.pointer(static_cast<uint16_t>(12 + 2 * i));
    return b.name("end");
}

TEST(DnsReadName, DecodesOrRefuses) {
    // A header's worth of bytes first, so that pointers have something before them.
    const auto after_header = [](dns_wire_builder b) {
        dns_wire_builder m;
        m.header(1, 0x0100, 1, 0, 0, 0).raw(b.bytes());
        return m.bytes();
    };
    struct {
        const char* what;
        std::vector<uint8_t> message;
        size_t start;
        bool ok;
        const char* name;
        size_t end;  // offset after the name
    } const cases[] = {
        {"labels", after_header(dns_wire_builder().name("www.Example.com")), 12, true, "www.Example.com", 29},
        {"root", after_header(dns_wire_builder().u8(0)), 12, true, "", 13},
        {"labels then a pointer", after_header(dns_wire_builder().name("a.test").labels("b").pointer(12)), 20, true,
         "b.a.test", 24},
        {"a pointer to itself", after_header(dns_wire_builder().pointer(12)), 12, false, "", 0},
        {"cut inside a label", after_header(dns_wire_builder().u8(5).raw({'a', 'b'})), 12, false, "", 0},
        {"no end", after_header(dns_wire_builder().labels("a.b")), 12, false, "", 0},
        {"label type 0x40", after_header(dns_wire_builder().u8(0x41).raw(std::vector<uint8_t>(65, 'x')).u8(0)), 12,
         false, "", 0},
        {"label type 0x80", after_header(dns_wire_builder().u8(0x81).raw(std::vector<uint8_t>(1, 'x')).u8(0)), 12, false,
         "", 0},
        {"a label one byte past the end", after_header(dns_wire_builder().u8(3).raw({'a', 'b'})), 12, false, "", 0},
        {"a pointer cut after its first byte", after_header(dns_wire_builder().labels("a").u8(0xC0)), 12, false, "",
         0},
        {"ten pointers", after_header(pointer_chain(10)), 12, true, "end", 12 + 2},
        {"eleven pointers", after_header(pointer_chain(11)), 12, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char name[dns_name_size] = {};
        size_t offset = c.start;
        EXPECT_EQ(dns_read_name(exact_buffer(c.message).span(), offset, name), c.ok);
        if (c.ok) {
            EXPECT_STREQ(name, c.name);
            EXPECT_EQ(offset, c.end);
        }
    }
}

// A name and its terminating zero fill at most 255 of the 256 bytes: 254
// characters fit, 255 do not.
TEST(DnsReadName, ANameOfMoreThan254CharactersIsRefused) {
    const std::string label(63, 'x');
    for (const size_t length : {253, 254, 255, 257}) {
        const std::string text = label + "." + label + "." + label + "." + std::string(length - 3 * 64, 'x');
        dns_wire_builder m;
        m.name(text);
        char name[dns_name_size];
        size_t offset = 0;
        EXPECT_EQ(dns_read_name(exact_buffer(m.bytes()).span(), offset, name), length <= 254) << length;
        if (length <= 254) {
            EXPECT_EQ(std::string(name), text);
        }
    }
}

TEST(DnsReadQuestion, TellsWhetherTheNameIsCompressed) {
    dns_wire_builder plain = dns_query_message(7, "Host.test", 1);
    dns_question q;
    ASSERT_TRUE(dns_read_question(plain.bytes(), q));
    EXPECT_STREQ(q.name, "host.test");
    EXPECT_FALSE(q.compressed);
    EXPECT_EQ(q.end, plain.size());

    dns_wire_builder pointed;
    pointed.header(7, 0x0100, 1, 0, 0, 0).pointer(18).u16(1).u16(1).name("host.test");
    ASSERT_TRUE(dns_read_question(pointed.bytes(), q));
    EXPECT_STREQ(q.name, "host.test");
    EXPECT_TRUE(q.compressed);
    EXPECT_EQ(q.end, 18u);
}

TEST(DnsReadQuestion, NeedsAHeaderAQuestionAndItsTypeAndClass) {
    const std::vector<uint8_t> query = dns_query_message(7, "host.test", 1).bytes();
    struct {
        const char* what;
        std::vector<uint8_t> message;
        bool ok;
    } const cases[] = {
        {"a whole question ending at the last byte", query, true},
        {"QCLASS one byte short", std::vector<uint8_t>(query.begin(), query.end() - 1), false},
        {"no QDCOUNT", std::vector<uint8_t>(query.begin(), query.begin() + 5), false},
        {"QDCOUNT 0", dns_wire_builder().header(7, 0x0100, 0, 0, 0, 0).question("host.test", 1).bytes(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dns_question q;
        EXPECT_EQ(dns_read_question(exact_buffer(c.message).span(), q), c.ok);
    }
}

// Records are read while they fit: the fixed part and the RDATA up to the
// last byte, never one past; reading stops at the message's end or at 32.
TEST(DnsReadRecords, EachRecordWithinTheMessage) {
    const auto records = [](int count, const std::vector<uint8_t>& rdata, size_t cut) {
        dns_wire_builder m;
        for (int i = 0; i < count; ++i) m.name("r.test").rr_body(1, 60, rdata);
        std::vector<uint8_t> b = m.bytes();
        b.resize(b.size() - cut);
        return b;
    };
    struct {
        const char* what;
        std::vector<uint8_t> message;
        unsigned count;
        int held;
        uint16_t rdlength;  // of the last record held
    } const cases[] = {
        {"RDATA ending at the last byte", records(1, {1, 2, 3, 4}, 0), 1, 1, 4},
        {"RDATA one byte short", records(1, {1, 2, 3, 4}, 1), 1, -1, 0},
        {"no RDATA, the fixed part ending at the last byte", records(1, {}, 0), 1, 1, 0},
        {"the fixed part one byte short", records(1, {}, 1), 1, -1, 0},
        {"fewer records than counted", records(2, {1, 2, 3, 4}, 0), 5, 2, 4},
        {"more than 32 records", records(40, {1, 2, 3, 4}, 0), 40, dns_max_records, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<dns_rr> held(dns_max_records);
        size_t offset = 0;
        const exact_buffer message(c.message);
        EXPECT_EQ(dns_read_records(message.span(), offset, c.count, held.data(), 0), c.held);
        if (c.held > 0) {
            EXPECT_STREQ(held[static_cast<size_t>(c.held) - 1].owner, "r.test");
            EXPECT_EQ(held[static_cast<size_t>(c.held) - 1].rdlength, c.rdlength);
        }
    }
}

}  // namespace
}  // namespace vqb
