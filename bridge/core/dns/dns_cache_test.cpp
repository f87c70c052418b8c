// What the host cache keeps when addresses and "no records" arrive for a name.
#include "dns/dns_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vqb {
namespace {

void put_v4(uint8_t last, uint32_t ttl) {
    const uint8_t address[4] = {192, 0, 2, last};
    dns_host_put_address("Host.test", dns_type_a, ttl, false, address, nullptr);
}
void put_v6(uint8_t last, uint32_t ttl) {
    uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8};
    address[15] = last;
    dns_host_put_address("host.test", dns_type_aaaa, ttl, true, nullptr, address);
}

// The records of `type`: "empty/TTL" or "last byte/TTL".
std::vector<std::string> held(uint16_t type) {
    dns_host_entry e;
    std::vector<std::string> out;
    if (!dns_host_get("host.test", type, e)) return out;
    for (uint32_t i = 0; i < e.record_count; ++i) {
        const dns_record& r = e.records[i];
        const int last = r.ipv6 ? r.v6[15] : r.v4[3];
        out.push_back((r.empty ? std::string("empty") : std::to_string(last)) + "/" + std::to_string(r.ttl));
    }
    return out;
}

TEST(DnsHostCache, AddressesAndEmptyRecordsReplaceEachOther) {
    using list = std::vector<std::string>;
    struct {
        const char* what;
        std::function<void()> puts;
        list a, aaaa;
    } const cases[] = {
        {"the same address again renews its TTL", [] { put_v4(1, 60); put_v4(1, 90); }, {"1/90"}, {}},
        {"two addresses", [] { put_v4(1, 60); put_v4(2, 30); }, {"1/60", "2/30"}, {}},
        {"an address replaces an empty record",
         [] { dns_host_put_empty("host.test", dns_type_a, 300); put_v4(1, 60); }, {"1/60"}, {}},
        {"an empty record replaces the addresses",
         [] { put_v4(1, 60); put_v4(2, 60); dns_host_put_empty("host.test", dns_type_a, 120);
              dns_host_put_empty("host.test", dns_type_a, 200); },
         {"empty/200"}, {}},
        {"the types are apart",
         [] { put_v4(1, 60); dns_host_put_empty("HOST.test", dns_type_aaaa, 300); put_v6(7, 40); }, {"1/60"},
         {"7/40"}},
        {"a seventeenth address is dropped",
         [] { for (uint8_t i = 1; i <= dns_records_per_host + 1; ++i) put_v4(i, 60); },
         [] { list l; for (int i = 1; i <= dns_records_per_host; ++i) l.push_back(std::to_string(i) + "/60"); return l; }(),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dns_cache_clear();
        c.puts();
        EXPECT_EQ(held(dns_type_a), c.a);
        EXPECT_EQ(held(dns_type_aaaa), c.aaaa);
    }
    dns_cache_clear();
}

// A full table (8192 names) makes room for a new name by dropping the one
// used least recently.
TEST(DnsHostCache, AFullTableDropsTheNameUsedLeastRecently) {
    dns_cache_clear();
    const uint8_t address[4] = {192, 0, 2, 1};
    const auto name = [](uint32_t i) { return "n" + std::to_string(i) + ".test"; };
    for (uint32_t i = 0; i < dns_table_limit; ++i)
        dns_host_put_address(name(i).c_str(), dns_type_a, 60, false, address, nullptr);
    EXPECT_EQ(dns_host_count(), dns_table_limit);
    dns_host_entry e;
    ASSERT_TRUE(dns_host_get(name(0).c_str(), dns_type_a, e));  // n0 is used again: n1 is now the oldest
    dns_host_put_address(name(dns_table_limit).c_str(), dns_type_a, 60, false, address, nullptr);
    EXPECT_EQ(dns_host_count(), dns_table_limit);
    EXPECT_TRUE(dns_host_get(name(0).c_str(), dns_type_a, e));
    EXPECT_FALSE(dns_host_get(name(1).c_str(), dns_type_a, e));
    EXPECT_TRUE(dns_host_get(name(dns_table_limit).c_str(), dns_type_a, e));
    dns_cache_clear();
}

}  // namespace
}  // namespace vqb
