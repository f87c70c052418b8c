// Reading names: what decodes, and what is refused rather than misread.
#include "dns/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_wire_builder.h"

namespace vqb {
namespace {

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char name[dns_name_size] = {};
        size_t offset = c.start;
        EXPECT_EQ(dns_read_name(c.message, offset, name), c.ok);
        if (c.ok) {
            EXPECT_STREQ(name, c.name);
            EXPECT_EQ(offset, c.end);
        }
    }
}

TEST(DnsReadName, ANameOfMoreThan255CharactersIsRefused) {
    const std::string label(63, 'x');
    dns_wire_builder fits, too_long;
    fits.name(label + "." + label + "." + label + "." + std::string(61, 'x'));       // 253 characters
    too_long.name(label + "." + label + "." + label + "." + label + "." + "x");       // 257 characters
    char name[dns_name_size];
    size_t offset = 0;
    EXPECT_TRUE(dns_read_name(fits.bytes(), offset, name));
    EXPECT_EQ(std::string(name).size(), 253u);
    offset = 0;
    EXPECT_FALSE(dns_read_name(too_long.bytes(), offset, name));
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

}  // namespace
}  // namespace vqb
