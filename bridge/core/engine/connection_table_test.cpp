#include "engine/connection_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/tick_clock.h"

namespace vqb {
namespace {

uint64_t g_now = 5'000'000;
uint64_t fake_now() { return g_now; }

connection_info entry(uint16_t port, uint16_t real_port, const char* name, ip_family family = ip_family::v4) {
    connection_info info;
    info.port = port;
    info.family = family;
    info.real_destination = {93, 184, 216, 34};
    info.real_port = real_port;
    info.config_id = 3;
    std::strcpy(info.process_name, name);
    return info;
}

class ConnectionTable : public testing::Test {
protected:
    void SetUp() override { set_tick_source(&fake_now); }
    void TearDown() override {
        clear_connections();
        set_tick_source(nullptr);
    }
};

TEST_F(ConnectionTable, OneEntryPerPortAcrossFamilies) {
    write_connection_entry(entry(50000, 443, "app.exe"));
    write_connection_entry(entry(50000 + 4096, 80, "other.exe"));  // same bucket
    auto found = find_connection(transport::tcp, 50000, family_filter::either);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->real_port, 443);
    EXPECT_STREQ(found->process_name, "app.exe");
    EXPECT_FALSE(find_connection(transport::tcp, 50000, family_filter::v6_only));
    EXPECT_TRUE(find_connection(transport::tcp, 50000, family_filter::v4_only));

    // A new flow from the port overwrites it; an empty name keeps the old one.
    write_connection_entry(entry(50000, 8443, "", ip_family::v6));
    found = find_connection(transport::tcp, 50000, family_filter::v6_only);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->real_port, 8443);
    EXPECT_STREQ(found->process_name, "app.exe");
    EXPECT_FALSE(find_connection(transport::tcp, 50000, family_filter::v4_only));
    EXPECT_TRUE(find_connection(transport::tcp, 50000, family_filter::either));

    remove_connection(transport::tcp, 50000);
    EXPECT_FALSE(find_connection(transport::tcp, 50000, family_filter::either));
    EXPECT_TRUE(find_connection(transport::tcp, 50000 + 4096, family_filter::either));
}

TEST_F(ConnectionTable, IdleEntriesAgeOutAndLookupsRefreshThem) {
    write_connection_entry(entry(1000, 443, "a.exe"));
    write_connection_entry(entry(1001, 443, "b.exe"));
    g_now += 30000;
    ASSERT_TRUE(find_connection(transport::tcp, 1001, family_filter::either));  // traffic refreshes b
    g_now += 29000;  // a idle 59 s
    sweep_connections(connection_idle_limit_ms);
    EXPECT_TRUE(find_connection(transport::tcp, 1000, family_filter::either));
    g_now += 61000;  // both idle 61 s
    write_connection_entry(entry(1000, 80, "a.exe"));  // an overwrite is no activity
    sweep_connections(connection_idle_limit_ms);
    EXPECT_FALSE(find_connection(transport::tcp, 1000, family_filter::either));
    EXPECT_FALSE(find_connection(transport::tcp, 1001, family_filter::either));
}

TEST_F(ConnectionTable, TcpAndUdpFlowsOfOnePortKeepEntriesOfTheirOwn) {
    connection_info udp = entry(50000, 53, "dns.exe");
    udp.proto = transport::udp;
    write_connection_entry(entry(50000, 443, "app.exe"));
    write_connection_entry(udp);
    EXPECT_EQ(find_connection(transport::tcp, 50000, family_filter::either)->real_port, 443);
    EXPECT_EQ(find_connection(transport::udp, 50000, family_filter::either)->real_port, 53);
    remove_connection(transport::udp, 50000);
    EXPECT_FALSE(find_connection(transport::udp, 50000, family_filter::either));
    EXPECT_TRUE(find_connection(transport::tcp, 50000, family_filter::either));
}

// A relay may refresh an entry after the sweep read the clock: that entry is the
// youngest of all, never one idle for ages.
TEST_F(ConnectionTable, AnEntryRefreshedAfterTheSweepReadTheClockIsKept) {
    write_connection_entry(entry(2000, 443, "a.exe"));
    const uint64_t sweep_reads = g_now;
    g_now += 5;
    ASSERT_TRUE(find_connection(transport::tcp, 2000, family_filter::either));
    g_now = sweep_reads;
    sweep_connections(connection_idle_limit_ms);
    EXPECT_TRUE(find_connection(transport::tcp, 2000, family_filter::either));
}

}  // namespace
}  // namespace vqb
