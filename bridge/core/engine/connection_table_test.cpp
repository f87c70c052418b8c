#include "engine/connection_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/tick_clock.h"
#include "testing/manual_clock.h"
#include "testing/test_log_capture.h"

namespace vqb {
namespace {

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
    void SetUp() override {
        manual_now_ms = 5'000'000;
        set_tick_source(&manual_now);
    }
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

// Traffic marked as the flow's keeps an entry; a lookup alone, or an
// overwrite, is no activity.
TEST_F(ConnectionTable, IdleEntriesAgeOutAndOnlyMarkedTrafficKeepsThemAlive) {
    write_connection_entry(entry(1000, 443, "a.exe"));
    write_connection_entry(entry(1001, 443, "b.exe"));
    manual_now_ms += 30000;
    mark_active(*find_connection(transport::tcp, 1001, family_filter::either));  // traffic of b
    ASSERT_TRUE(find_connection(transport::tcp, 1000, family_filter::either));
    manual_now_ms += 29000;  // a idle 59 s
    sweep_connections(connection_idle_limit_ms);
    EXPECT_TRUE(find_connection(transport::tcp, 1000, family_filter::either));
    manual_now_ms += 1000;  // a idle 60 s: not more than the limit
    sweep_connections(connection_idle_limit_ms);
    EXPECT_TRUE(find_connection(transport::tcp, 1000, family_filter::either));
    manual_now_ms += 1000;  // a idle 61 s, b 31 s
    sweep_connections(connection_idle_limit_ms);
    EXPECT_FALSE(find_connection(transport::tcp, 1000, family_filter::either));
    EXPECT_TRUE(find_connection(transport::tcp, 1001, family_filter::either));
    manual_now_ms += 30000;  // b idle 61 s
    write_connection_entry(entry(1001, 80, "b.exe"));  // an overwrite is no activity
    sweep_connections(connection_idle_limit_ms);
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

connection_info udp_entry(uint16_t port, uint8_t last_octet, uint16_t real_port, bool direct = false) {
    connection_info info = entry(port, real_port, direct ? "" : "app.exe");
    info.proto = transport::udp;
    info.real_destination[3] = last_octet;
    info.direct = direct;
    return info;
}

udp_peer peer(uint8_t last_octet, uint16_t port, ip_family family = ip_family::v4) {
    udp_peer p{family, {93, 184, 216, last_octet}, port};
    return p;
}

// A UDP socket's destinations are entries of their own: found by port and
// destination (family, address and port all count), proxied or direct.
TEST_F(ConnectionTable, AUdpPortKeepsAnEntryPerDestination) {
    write_connection_entry(udp_entry(40000, 1, 5000));
    write_connection_entry(udp_entry(40000, 2, 6000));
    write_connection_entry(udp_entry(40000, 3, 7000, true));
    write_connection_entry(udp_entry(40000 + 4096, 1, 5000));  // same bucket, other socket
    write_connection_entry(udp_entry(40000 + 4096, 9, 5000));
    connection_info six = udp_entry(40000, 0, 5000);
    six.family = ip_family::v6;
    six.real_destination = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    write_connection_entry(six);
    EXPECT_EQ(find_udp_flow(40000, peer(1, 5000))->real_port, 5000);
    EXPECT_FALSE(find_udp_flow(40000, peer(9, 5000)));
    udp_peer same_64{ip_family::v6, six.real_destination, 5000};
    EXPECT_TRUE(find_udp_flow(40000, same_64));
    same_64.address[15] = 2;
    EXPECT_FALSE(find_udp_flow(40000, same_64));
    EXPECT_EQ(find_udp_flow(40000, peer(2, 6000))->real_port, 6000);
    EXPECT_TRUE(find_udp_flow(40000, peer(3, 7000))->direct);
    EXPECT_FALSE(find_udp_flow(40000, peer(1, 5001)));
    EXPECT_FALSE(find_udp_flow(40000, peer(4, 5000)));
    EXPECT_FALSE(find_udp_flow(40000, peer(1, 5000, ip_family::v6)));
    EXPECT_FALSE(find_udp_flow(40001, peer(1, 5000)));
    // The relays never see a direct destination.
    EXPECT_FALSE(find_latest_connection(transport::udp, [](const connection_info& e) { return e.real_port == 7000; }));
    // Writing a known destination again overwrites it, its route too.
    connection_info again = udp_entry(40000, 2, 6000, true);
    again.config_id = 9;
    write_connection_entry(again);
    EXPECT_EQ(find_udp_flow(40000, peer(2, 6000))->config_id, 9u);
    EXPECT_TRUE(find_udp_flow(40000, peer(2, 6000))->direct);
}

// At most 16 destinations per port: a new one takes the place of the one used
// least recently. One log line for a burst of such evictions (the first one
// logged also on a clock that started less than the idle limit ago); another
// after they paused for more than the idle limit, or after the table was emptied.
TEST_F(ConnectionTable, AUdpPortForgetsItsLeastRecentlyUsedDestinationBeyondSixteen) {
    log_capture log;
    manual_now_ms = 1000;
    for (uint8_t i = 0; i < max_udp_destinations; ++i) {
        write_connection_entry(udp_entry(40000, i, 5000));
        manual_now_ms += 1;
    }
    mark_active(*find_udp_flow(40000, peer(0, 5000)));  // now the most recent
    ASSERT_TRUE(find_udp_flow(40000, peer(1, 5000)));   // a lookup alone keeps it the least recent
    manual_now_ms += 1;
    EXPECT_TRUE(log.lines().empty());
    write_connection_entry(udp_entry(40000, 100, 5000));
    EXPECT_FALSE(find_udp_flow(40000, peer(1, 5000)));
    for (const uint8_t kept : {0, 2, 15, 100}) EXPECT_TRUE(find_udp_flow(40000, peer(kept, 5000))) << int{kept};
    manual_now_ms += 1;
    write_connection_entry(udp_entry(40000, 101, 5000));
    EXPECT_FALSE(find_udp_flow(40000, peer(2, 5000)));
    write_connection_entry(udp_entry(40000 + 4096, 1, 5000));  // another port of its bucket is not counted with it
    EXPECT_TRUE(find_udp_flow(40000, peer(3, 5000)));
    const std::string line = "UDP port 40000 sends to more than 16 destinations: the least recently used are forgotten";
    EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    manual_now_ms += connection_idle_limit_ms;  // evictions the idle limit apart: one burst
    write_connection_entry(udp_entry(40000, 102, 5000));
    EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    manual_now_ms += connection_idle_limit_ms + 1;
    write_connection_entry(udp_entry(40000, 103, 5000));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
    clear_connections();
    for (uint8_t i = 0; i <= max_udp_destinations; ++i) write_connection_entry(udp_entry(40000, i, 5000));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line, line}));
}

// Destinations used within one millisecond still have an order: the limit
// forgets the one used least recently among them, and a reply finds the flow
// that was active last.
TEST_F(ConnectionTable, OrderOfUseDecidesWithinOneMillisecond) {
    for (uint8_t i = 0; i < max_udp_destinations; ++i) write_connection_entry(udp_entry(40000, i, 5000));
    mark_active(*find_udp_flow(40000, peer(0, 5000)));
    write_connection_entry(udp_entry(40000, 100, 5000));
    EXPECT_FALSE(find_udp_flow(40000, peer(1, 5000)));
    for (const uint8_t kept : {0, 2, 15, 100}) EXPECT_TRUE(find_udp_flow(40000, peer(kept, 5000))) << int{kept};

    const auto to_shared_remote = [](const connection_info& e) { return e.real_destination[3] == 50; };
    write_connection_entry(udp_entry(41000, 50, 5000));
    write_connection_entry(udp_entry(41001, 50, 5000));
    connection_info tcp = udp_entry(41002, 50, 5000);  // a TCP flow to the same remote, active later
    tcp.proto = transport::tcp;
    write_connection_entry(tcp);
    EXPECT_EQ(find_latest_connection(transport::udp, to_shared_remote)->port, 41001);
    mark_active(*find_udp_flow(41000, peer(50, 5000)));
    EXPECT_EQ(find_latest_connection(transport::udp, to_shared_remote)->port, 41000);
}

// A relay may refresh an entry after the sweep read the clock: that entry is the
// youngest of all, never one idle for ages.
TEST_F(ConnectionTable, AnEntryRefreshedAfterTheSweepReadTheClockIsKept) {
    write_connection_entry(entry(2000, 443, "a.exe"));
    const uint64_t sweep_reads = manual_now_ms;
    manual_now_ms += 5;
    mark_active(*find_connection(transport::tcp, 2000, family_filter::either));
    manual_now_ms = sweep_reads;
    sweep_connections(connection_idle_limit_ms);
    EXPECT_TRUE(find_connection(transport::tcp, 2000, family_filter::either));
}

}  // namespace
}  // namespace vqb
