#include "policy/route_decision.h"

#include <gtest/gtest.h>

#include "base/platform.h"
#include "owner/owner_lookup.h"
#include "policy/proxy_configs.h"
#include "policy/rule_list.h"
#include "runtime/setting_values.h"
#include "testing/address_text.h"
#include "testing/fake_owner_tables.h"
#include "vq_bridge_core.h"

namespace vqb {
namespace {

constexpr uint32_t own_pid = 1000;
constexpr uint32_t app_pid = 2000;
constexpr uint32_t other_pid = 3000;
constexpr uint32_t game_pid = 4000;
constexpr uint32_t pathless_pid = 5000;

class RouteDecision : public testing::Test {
protected:
    void SetUp() override {
        tables.paths = {{own_pid, "C:\\bin\\host.exe"},
                        {app_pid, "C:\\Apps\\app.exe"},
                        {other_pid, "C:\\Apps\\other.exe"},
                        {game_pid, "D:\\Games\\game.exe"}};
        set_owner_tables(&tables);
        set_own_process_id(own_pid);
        pid_cache_clear();
        process_name_cache_clear();
        config_id = VQBridge_AddProxyConfig(1, "127.0.0.1", 11500);
    }
    void TearDown() override {
        free_all_rules();
        VQBridge_DeleteProxyConfig(config_id);
        VQBridge_SetBlockDoh(nullptr, nullptr);
        VQBridge_SetWhitelistProcesses(nullptr);
        set_owner_tables(nullptr);
    }

    static flow_v4 tcp(uint32_t pid, const char* destination, uint16_t port) {
        flow_v4 f;
        f.source = ipv4_of("192.168.1.2");
        f.source_port = 50000;
        f.destination = ipv4_of(destination);
        f.destination_port = port;
        f.packet_pid = pid;
        return f;
    }
    static flow_v4 udp(uint32_t pid, const char* destination, uint16_t port) {
        flow_v4 f = tcp(pid, destination, port);
        f.protocol = transport::udp;
        return f;
    }
    static verdict route(const flow_v4& f) { return decide_route_v4(f).route; }

    fake_owner_tables tables;
    uint32_t config_id = 0;
};

TEST_F(RouteDecision, OwnProcessAndOwnerlessFlowsGoDirect) {
    VQBridge_AddRule("ANY", "*", "80", 2, 2, 0);  // block port 80 for everyone
    EXPECT_EQ(route(tcp(app_pid, "1.2.3.4", 80)), verdict::block);
    EXPECT_EQ(route(tcp(own_pid, "1.2.3.4", 80)), verdict::direct);
    EXPECT_EQ(route(tcp(pathless_pid, "1.2.3.4", 80)), verdict::direct);
    const route_decision d = decide_route_v4(tcp(0, "1.2.3.4", 80));  // not in any table
    EXPECT_EQ(d.route, verdict::direct);
    EXPECT_EQ(d.owner_pid, 0u);
    EXPECT_EQ(d.source, owner_source::none);
    EXPECT_STREQ(owner_source_text(d.source), "unknown");
}

TEST_F(RouteDecision, WhitelistBeatsBlockRulesAndDohBlocking) {
    VQBridge_AddRule("game.exe,app.exe", "*", "*", 2, 2, 0);
    VQBridge_SetBlockDoh("1.1.1.1", "game.exe;app.exe");
    VQBridge_SetWhitelistProcesses("\"game.exe\"");
    EXPECT_TRUE(is_exempt_process(game_pid));
    EXPECT_TRUE(is_exempt_process(own_pid));
    EXPECT_FALSE(is_exempt_process(app_pid));
    EXPECT_FALSE(is_exempt_process(0));
    EXPECT_EQ(route(tcp(game_pid, "1.1.1.1", 443)), verdict::direct);
    EXPECT_EQ(route(tcp(game_pid, "5.5.5.5", 80)), verdict::direct);
    EXPECT_EQ(route(tcp(app_pid, "1.1.1.1", 443)), verdict::block);
}

TEST_F(RouteDecision, DohBlockingNeedsAListedProgramAddressAndPort443) {
    VQBridge_SetBlockDoh("9.9.9.9;149.112.112.*", "app.exe");
    const route_decision d = decide_route_v4(tcp(app_pid, "149.112.112.112", 443));
    EXPECT_EQ(d.route, verdict::block);
    EXPECT_EQ(d.config_id, 0u);
    EXPECT_EQ(route(udp(app_pid, "9.9.9.9", 443)), verdict::block);
    EXPECT_EQ(route(tcp(app_pid, "9.9.9.9", 853)), verdict::direct);  // left to the rules
    EXPECT_EQ(route(tcp(other_pid, "9.9.9.9", 443)), verdict::direct);
    VQBridge_AddRule("app.exe", "*", "853", 2, 0, config_id);
    EXPECT_EQ(route(tcp(app_pid, "9.9.9.9", 853)), verdict::proxy);
}

TEST_F(RouteDecision, FirstMatchingRuleDecides) {
    VQBridge_AddRule("app.exe", "*", "*", 2, 1, 0);
    VQBridge_AddRule("app.exe", "*", "*", 2, 0, config_id);
    EXPECT_EQ(route(tcp(app_pid, "1.2.3.4", 80)), verdict::direct);
    EXPECT_EQ(route(tcp(other_pid, "1.2.3.4", 80)), verdict::direct);  // no rule names it
}

TEST_F(RouteDecision, CatchAllRuleOnlyDecidesWhenNoOtherRuleMatches) {
    VQBridge_AddRule("*", "", "", 2, 2, 0);  // stored as hosts "*", ports "*": a catch-all
    VQBridge_AddRule("app.exe", "*", "443", 2, 0, config_id);
    const route_decision d = decide_route_v4(tcp(app_pid, "1.2.3.4", 443));
    EXPECT_EQ(d.route, verdict::proxy);
    EXPECT_EQ(d.config_id, config_id);
    EXPECT_EQ(route(tcp(app_pid, "1.2.3.4", 80)), verdict::block);
    EXPECT_EQ(route(tcp(other_pid, "1.2.3.4", 443)), verdict::block);
}

TEST_F(RouteDecision, EditedRuleWithEmptyHostsIsNoLongerACatchAll) {
    const uint32_t first = VQBridge_AddRule("ANY", "*", "*", 2, 2, 0);
    VQBridge_AddRule("app.exe", "*", "*", 2, 1, 0);
    EXPECT_EQ(route(tcp(app_pid, "1.2.3.4", 80)), verdict::direct);
    ASSERT_EQ(VQBridge_EditRule(first, "ANY", "", "*", 2, 2, 0), 1);
    EXPECT_EQ(route(tcp(app_pid, "1.2.3.4", 80)), verdict::block);  // matches all and now decides first
}

TEST_F(RouteDecision, AnyWithHostsAppliesToEveryProgramForThoseHostsOnly) {
    VQBridge_AddRule("ANY", "10.*.*.*", "*", 2, 0, config_id);
    EXPECT_EQ(route(tcp(other_pid, "10.1.2.3", 80)), verdict::proxy);
    EXPECT_EQ(route(tcp(other_pid, "11.1.2.3", 80)), verdict::direct);
}

TEST_F(RouteDecision, ProtocolsAndDisabledRules) {
    const uint32_t tcp_only = VQBridge_AddRule("app.exe", "*", "*", 0, 2, 0);
    EXPECT_EQ(route(tcp(app_pid, "1.2.3.4", 80)), verdict::block);
    EXPECT_EQ(route(udp(app_pid, "1.2.3.4", 80)), verdict::direct);
    VQBridge_EditRule(tcp_only, "app.exe", "*", "*", 1, 2, 0);
    EXPECT_EQ(route(tcp(app_pid, "1.2.3.4", 80)), verdict::direct);
    EXPECT_EQ(route(udp(app_pid, "1.2.3.4", 80)), verdict::block);
    VQBridge_EditRule(tcp_only, "app.exe", "*", "*", 7, 2, 0);  // anything else: both
    EXPECT_EQ(route(tcp(app_pid, "1.2.3.4", 80)), verdict::block);
    EXPECT_EQ(route(udp(app_pid, "1.2.3.4", 80)), verdict::block);
    VQBridge_DisableRule(tcp_only);
    EXPECT_EQ(route(tcp(app_pid, "1.2.3.4", 80)), verdict::direct);
}

TEST_F(RouteDecision, ProxyVerdictNeedsAUsableConfig) {
    VQBridge_AddRule("app.exe", "*", "*", 2, 0, config_id + 100);
    const route_decision d = decide_route_v4(tcp(app_pid, "1.2.3.4", 80));
    EXPECT_EQ(d.route, verdict::proxy);  // an unknown id uses the first config
    EXPECT_EQ(d.config_id, config_id + 100);
    VQBridge_DeleteProxyConfig(config_id);
    EXPECT_EQ(route(tcp(app_pid, "1.2.3.4", 80)), verdict::direct);
}

TEST_F(RouteDecision, OtherActionValuesAreReturnedAsTheyStand) {
    VQBridge_AddRule("app.exe", "*", "*", 2, 9, 0);
    EXPECT_EQ(static_cast<int32_t>(route(tcp(app_pid, "1.2.3.4", 80))), 9);
}

TEST_F(RouteDecision, OwnersComeFromThePacketOrTheTables) {
    VQBridge_AddRule("app.exe", "*", "*", 2, 2, 0);
    route_decision d = decide_route_v4(tcp(app_pid, "1.2.3.4", 80));
    EXPECT_EQ(d.source, owner_source::packet);
    EXPECT_STREQ(owner_source_text(d.source), "kernel");

    const uint32_t local = ipv4_of("192.168.1.2");
    tables.tcp4 = {{local, 50000, app_pid}};
    d = decide_route_v4(tcp(0, "1.2.3.4", 80));
    EXPECT_EQ(d.owner_pid, app_pid);
    EXPECT_EQ(d.source, owner_source::table);
    EXPECT_STREQ(owner_source_text(d.source), "GetExtendedTcpTable");
    EXPECT_EQ(d.route, verdict::block);
    // An IPv4 datagram whose socket is only in the TCP table is found there.
    d = decide_route_v4(udp(0, "1.2.3.4", 80));
    EXPECT_EQ(d.owner_pid, app_pid);
    EXPECT_EQ(d.route, verdict::block);
}

TEST_F(RouteDecision, Ipv6FlowsUseIpv6TablesAndPatterns) {
    VQBridge_AddRule("app.exe", "2001:db8::/32;fd00::1", "*", 2, 0, config_id);
    flow_v6 f;
    f.source = ipv6_of("fd00::2");
    f.source_port = 40000;
    f.destination = ipv6_of("2001:db8::5");
    f.destination_port = 443;
    f.protocol = transport::udp;
    tables.udp6 = {{ipv6_of("::"), 40000, app_pid}};
    route_decision d = decide_route_v6(f);
    EXPECT_EQ(d.route, verdict::proxy);
    EXPECT_EQ(d.owner_pid, app_pid);
    f.destination = ipv6_of("2001:db9::5");
    EXPECT_EQ(decide_route_v6(f).route, verdict::direct);
    // IPv6 datagrams are looked up in the UDP table only.
    tables.udp6.clear();
    tables.tcp6 = {{ipv6_of("fd00::2"), 40000, app_pid}};
    f.destination = ipv6_of("fd00::1");
    EXPECT_EQ(decide_route_v6(f).owner_pid, 0u);
    f.protocol = transport::tcp;
    EXPECT_EQ(decide_route_v6(f).route, verdict::proxy);
}

TEST_F(RouteDecision, ReportedProgramsAreThoseAnEnabledRuleNames) {
    const std::string other = "C:\\Apps\\other.exe";
    const uint32_t any = VQBridge_AddRule("ANY", "10.*.*.*", "*", 2, 1, 0);
    EXPECT_FALSE(any_rule_names_process(other));  // "ANY" routes every program but names none
    const uint32_t named = VQBridge_AddRule("x.exe;Other.exe", "*", "*", 2, 1, 0);
    EXPECT_TRUE(any_rule_names_process(other));
    VQBridge_DisableRule(named);
    EXPECT_FALSE(any_rule_names_process(other));
    VQBridge_EditRule(any, "*", "*", "*", 2, 1, 0);
    EXPECT_TRUE(any_rule_names_process(other));
}

TEST(AlwaysDirect, Ipv4Destinations) {
    struct {
        const char* destination;
        uint16_t port;
        transport protocol;
        bool localhost_via_proxy;
        verdict expected;
    } const cases[] = {
        {"8.8.8.8", 443, transport::tcp, false, verdict::proxy},
        {"127.0.0.5", 80, transport::tcp, false, verdict::direct},
        {"127.0.0.5", 80, transport::tcp, true, verdict::proxy},
        {"169.254.3.4", 80, transport::tcp, false, verdict::direct},
        {"169.1.3.4", 80, transport::tcp, false, verdict::proxy},
        {"255.255.255.255", 80, transport::udp, false, verdict::direct},
        {"192.168.1.255", 9, transport::udp, false, verdict::direct},
        {"224.0.0.251", 5353, transport::udp, false, verdict::direct},
        {"239.255.255.250", 1900, transport::udp, false, verdict::direct},
        {"240.0.0.1", 80, transport::tcp, false, verdict::proxy},
        {"8.8.8.8", 67, transport::udp, false, verdict::direct},
        {"8.8.8.8", 68, transport::udp, false, verdict::direct},
        {"8.8.8.8", 67, transport::tcp, false, verdict::proxy},
    };
    for (const auto& c : cases) {
        VQBridge_SetLocalhostViaProxy(c.localhost_via_proxy);
        EXPECT_EQ(apply_always_direct_v4(verdict::proxy, ipv4_of(c.destination), c.port, c.protocol),
                  c.expected)
            << c.destination << ":" << c.port;
    }
    VQBridge_SetLocalhostViaProxy(0);
    EXPECT_EQ(apply_always_direct_v4(verdict::block, ipv4_of("127.0.0.1"), 80, transport::tcp),
              verdict::block);
}

TEST(AlwaysDirect, Ipv6Destinations) {
    EXPECT_EQ(apply_always_direct_v6(verdict::proxy, ipv6_of("::1"), 80, transport::tcp), verdict::direct);
    EXPECT_EQ(apply_always_direct_v6(verdict::proxy, ipv6_of("::ffff:127.1.2.3"), 80, transport::tcp), verdict::direct);
    EXPECT_EQ(apply_always_direct_v6(verdict::proxy, ipv6_of("2001:db8::7f00:1"), 80, transport::tcp), verdict::proxy);
    EXPECT_EQ(apply_always_direct_v6(verdict::proxy, ipv6_of("2001:db8::1"), 546, transport::udp), verdict::direct);
    EXPECT_EQ(apply_always_direct_v6(verdict::proxy, ipv6_of("2001:db8::1"), 547, transport::udp), verdict::direct);
    EXPECT_EQ(apply_always_direct_v6(verdict::proxy, ipv6_of("2001:db8::1"), 547, transport::tcp), verdict::proxy);
    VQBridge_SetLocalhostViaProxy(1);
    EXPECT_EQ(apply_always_direct_v6(verdict::proxy, ipv6_of("::1"), 80, transport::tcp), verdict::proxy);
    VQBridge_SetLocalhostViaProxy(0);

    for (const char* passing : {"ff02::1", "fe80::1", "febf::1", "fec0::1", "feff::1", "::"})
        EXPECT_TRUE(ipv6_passes_undecided(ipv6_of(passing))) << passing;
    for (const char* deciding : {"fe7f::1", "2001:db8::1", "::1"})
        EXPECT_FALSE(ipv6_passes_undecided(ipv6_of(deciding))) << deciding;
}

}  // namespace
}  // namespace vqb
