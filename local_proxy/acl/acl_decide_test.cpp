// The routing decision over the rule stores, the GeoIP fixture and names the
// DNS cache holds for addresses.
#include "acl/acl_decide.h"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "acl_fixtures.h"
#include "acl/acl_load.h"
#include "acl/acl_runtime.h"
#include "common/address.h"
#include "dns/dns_cache.h"
#include "acl/geoip_acl.h"
#include "acl/host_acl.h"
#include "acl/ip_acl.h"
#include "acl/acl_config.h"
#include "dns/dns_config.h"

namespace {

// The number after the last colon is the action; a line without one leaves the route to the mode.
// The comment line is loaded as well, which checks that the loader accepts it with 0.
constexpr const char* kRules[] = {
    "# rules of the decision table",
    "$*.listed.example",         // listed, no action
    "$*.direct.example:1",
    "$*.proxied.example:2",
    "$*.blocked.example:3",
    "$*.forward.example:4",
    "198.51.100.0/24",           // listed, no action
    "203.0.113.0/24:2",
    "192.0.2.128/25:255",        // negative action: no IP match (192.0.2.0/24 is in the database)
};

// The rule stores, the GeoIP database and the DNS cache are filled once and shared by the tests,
// which only query them. The settings are different: decide() replaces them on each call.
class AclDecide : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ip_acl_init();
        ASSERT_TRUE(host_acl_create());
        // The lines go one by one through the loader's own callback, so the tests depend on its
        // parsing too. Both stores are set up before this loop, as the list mixes host and IP
        // rules.
        for (const char* line : kRules) ASSERT_EQ(acl_line_cb(line, static_cast<int>(strlen(line)), nullptr), 0);
        ASSERT_EQ(vq_ipgeo_acl_init(geo_fixture("geo_main.mmdb").c_str()), 0);
        // Names the DNS cache learnt for addresses, as the resolver adds them.
        configure_dns({.ipv6_enable = true});
        dns_cache_add_a("cdn.listed.example", ipv4_net("198.19.0.9"), 3600);
        dns_cache_add_a("cdn.listed.example", ipv4_net("203.0.113.9"), 3600);
        // No host rule covers this name, so its address has to go on to the IP stage, where the
        // database holds it.
        dns_cache_add_a("nothing.example", ipv4_net("192.0.2.9"), 3600);
        uint8_t v6[16];
        ASSERT_TRUE(parse_ipv6_text("2001:db8:2::9", v6));
        // The name's rule has action 4, a verdict that GeoIP alone cannot give here, so a 4 for
        // this address proves that the name was found.
        dns_cache_add_aaaa("y.forward.example", v6, 3600);
    }
    static void TearDownTestSuite() {
        // The stores and settings are process-wide, so they are emptied for whatever suite runs
        // next in this program.
        free_acl_runtime();
        dns_cache_free();
        configure_dns({});
        configure_acl({});
    }
};

// One destination as a front end or relay would describe it.
struct dest {
    int32_t type;             // kAclAddrIpv4, kAclAddrDomain, kAclAddrIpv6
    const char* target;       // address text, or the name for kAclAddrDomain
    // The defaults describe TCP to port 443 with IPv6 off and no source for a name, so a table row
    // states just what differs.
    int32_t port = 443;
    bool udp = false;
    bool ipv6_on = false;
    bool reverse = false;
    const char* known_name = nullptr;
};

// Runs one decision from a fresh query, result and configuration, so no case sees settings left by
// the one before. The modes travel in the query, but the IPv6 switch has to be set globally, since
// acl_decide reads it from there.
acl_result decide(const dest& d, int host_mode, int ip_mode) {
    sockaddr_storage ss{};  // a domain name carries no address: zeroed, no family
    if (d.type != kAclAddrDomain) {
        EXPECT_EQ(get_sockaddr(d.target, nullptr, &ss, 0, 0), 0) << d.target;
    }
    acl_query q{.addr_type = d.type,
                .port = d.port,
                .is_udp = d.udp,
                .ip_mode = ip_mode,
                .host_mode = host_mode,
                .reverse_lookup = d.reverse,
                .addr = reinterpret_cast<const sockaddr*>(&ss)};
    // An empty name gives host_len 0, which skips the host rules and leaves the name unlisted.
    if (d.type == kAclAddrDomain) {
        q.host = d.target;
        q.host_len = static_cast<int32_t>(strlen(d.target));
    }
    if (d.known_name) {
        q.known_name = d.known_name;
        q.known_name_len = static_cast<int32_t>(strlen(d.known_name));
    }
    acl_config config;
    config.ipv6_enable = d.ipv6_on;
    configure_acl(config);
    // The DNS side keeps its own IPv6 switch, which is set to the same value so that the two
    // agree.
    configure_dns({.ipv6_enable = d.ipv6_on});
    acl_result r;
    EXPECT_EQ(acl_decide(&q, &r), 0);
    return r;
}

// Follows each stage of the decision under three mode pairs. In the first two, listed names go
// direct; they differ in the IP mode, where 3 sends listed addresses direct and 4 sends them
// through the node. In the third, listed names go through the node and IP mode -1 decides nothing.
TEST_F(AclDecide, VerdictsUnderTheGuisModePairs) {
    constexpr int32_t D = kAclAddrDomain, V4 = kAclAddrIpv4, V6 = kAclAddrIpv6;
    struct Case {
        const char* what;
        dest d;
        int v13, v14, v2m1;       // verdicts under (host, IP) modes (1,3), (1,4), (2,-1)
        // Stays empty for domain names, since the result carries a name only for an IP
        // destination, and for addresses settled before the name stage.
        const char* name = "";    // the name the result carries
    } cases[] = {
        {"unlisted name", {D, "unlisted.example"}, 2, 2, 1},
        {"listed name, no action", {D, "a.listed.example"}, 1, 1, 2},
        {"name with action 1", {D, "a.direct.example"}, 1, 1, 1},
        {"name with action 2", {D, "a.proxied.example"}, 2, 2, 2},
        {"name with action 3", {D, "a.blocked.example"}, 3, 3, 3},
        {"name with action 4", {D, "a.forward.example"}, 4, 4, 4},
        {"empty name", {D, ""}, 2, 2, 1},
        {"name on port 53", {D, "a.blocked.example", 53}, 1, 1, 1},
        {"name, UDP 5353", {D, "a.direct.example", 5353, true}, 3, 3, 3},
        {"IPv4 listed, no action", {V4, "198.51.100.7"}, 1, 2, 0},
        {"IPv4 rule action 2", {V4, "203.0.113.5"}, 2, 2, 2},
        {"IPv4 unlisted, in the database", {V4, "192.0.2.1"}, 1, 2, 0},
        {"IPv4 unlisted, not in the database", {V4, "198.19.0.1"}, 2, 1, -1},
        {"IPv4 negative rule action, in the database", {V4, "192.0.2.200"}, 1, 2, 0},
        {"IPv4 registered country only (counts as in)", {V4, "198.18.0.1"}, 1, 2, 0},
        {"IPv4 entry without any country", {V4, "198.18.2.1"}, 2, 1, -1},
        {"IPv6 in the database, IPv6 on", {V6, "2001:db8:1::1", 443, false, true}, 1, 2, 0},
        {"IPv6 not in the database, IPv6 on", {V6, "2001:db8:2::1", 443, false, true}, 2, 1, -1},
        {"IPv6 in the database, IPv6 off", {V6, "2001:db8:1::1"}, 1, 1, 1},
        {"private IPv4", {V4, "192.168.1.10"}, 1, 1, 1},
        {"private IPv4, UDP 5353", {V4, "10.0.0.1", 5353, true}, 1, 1, 1},
        {"IPv6 loopback", {V6, "::1", 443, false, true}, 1, 1, 1},
        {"127.0.0.0 is not local", {V4, "127.0.0.0"}, 2, 1, -1},
        {"port 53", {V4, "198.19.0.1", 53}, 1, 1, 1},
        {"port 53 UDP", {V4, "203.0.113.5", 53, true}, 1, 1, 1},
        {"UDP 5353 blocked", {V4, "192.0.2.1", 5353, true}, 3, 3, 3},
        {"TCP 5353 decided by the rules", {V4, "198.19.0.1", 5353}, 2, 1, -1},
        {"cached name, listed", {V4, "198.19.0.9", 443, false, false, true}, 1, 1, 2, "cdn.listed.example"},
        {"cached name beats an IP rule", {V4, "203.0.113.9", 443, false, false, true}, 1, 1, 2, "cdn.listed.example"},
        {"cached name without rule: IP path", {V4, "192.0.2.9", 443, false, false, true}, 1, 2, 0, "nothing.example"},
        {"cache not asked without the flag", {V4, "198.19.0.9"}, 2, 1, -1},
        {"known name before the cache", {V4, "198.19.0.9", 443, false, false, true, "b.proxied.example"}, 2, 2, 2,
         "b.proxied.example"},
        {"cached IPv6 name", {V6, "2001:db8:2::9", 443, false, true, true}, 4, 4, 4, "y.forward.example"},
        {"IPv6 off: no name asked", {V6, "2001:db8:2::9", 443, false, false, true}, 1, 1, 1},
    };
    for (const auto& c : cases) {
        const int want[3] = {c.v13, c.v14, c.v2m1};
        // The order of the pairs has to match the order of the values in `want`.
        const int modes[3][2] = {{1, 3}, {1, 4}, {2, -1}};
        for (int m = 0; m < 3; ++m) {
            const acl_result r = decide(c.d, modes[m][0], modes[m][1]);
            EXPECT_EQ(r.verdict, want[m]) << c.what << " under (" << modes[m][0] << "," << modes[m][1] << ")";
            // Checked under each pair, because the modes change the verdict but not which name was
            // used.
            EXPECT_STREQ(r.name, c.name) << c.what;
            EXPECT_EQ(r.name_len, static_cast<int32_t>(strlen(c.name))) << c.what;
        }
    }
}

TEST_F(AclDecide, RuleResultsInTheResult) {
    struct Case {
        const char* what;
        dest d;
        int ip_result, host_result;
    } cases[] = {
        {"private: nothing asked", {kAclAddrIpv4, "192.168.0.1"}, -1, -1},
        {"name: host rule only", {kAclAddrDomain, "a.blocked.example"}, -1, 3},
        {"unlisted name", {kAclAddrDomain, "nowhere.example"}, -1, -1},
        {"IP rule", {kAclAddrIpv4, "203.0.113.5"}, 2, -1},
        {"IP rule without action", {kAclAddrIpv4, "198.51.100.1"}, 0, -1},
        {"GeoIP answer", {kAclAddrIpv4, "192.0.2.1"}, 0, -1},
        {"GeoIP miss", {kAclAddrIpv4, "198.19.0.1"}, -1, -1},
        {"cached name matched", {kAclAddrIpv4, "203.0.113.9", 443, false, false, true}, -1, 0},
        {"cached name unmatched", {kAclAddrIpv4, "192.0.2.9", 443, false, false, true}, 0, -1},
    };
    for (const auto& c : cases) {
        // The modes do not affect these two fields, so one pair is enough.
        const acl_result r = decide(c.d, 1, 3);
        EXPECT_EQ(r.ip_result, c.ip_result) << c.what;
        EXPECT_EQ(r.host_result, c.host_result) << c.what;
    }
}

TEST_F(AclDecide, ModesOutsideTheGuisPairsRouteDirectly) {
    // Host modes other than 0, 1, 2 and IP modes other than 0 to 4 decide
    // nothing themselves: -1 and 0 both route directly; explicit actions stay.
    const dest names[] = {{kAclAddrDomain, "unlisted.example"}, {kAclAddrDomain, "a.listed.example"},
                          {kAclAddrDomain, "a.proxied.example"}};
    // Host mode 7 has no route for listed names, so the raw results -1 and 0 come through as
    // verdicts, while action 2 in the third name's rule still wins.
    EXPECT_EQ(decide(names[0], 7, 3).verdict, -1);
    EXPECT_EQ(decide(names[1], 7, 3).verdict, 0);
    EXPECT_EQ(decide(names[2], 7, 3).verdict, 2);
    // Under mode 0 an unlisted name goes direct and a listed one through the node, the reverse of
    // mode 1.
    EXPECT_EQ(decide(names[0], 0, 3).verdict, 1);  // host mode 0 acts like 2
    EXPECT_EQ(decide(names[1], 0, 3).verdict, 2);

    struct Case {
        int ip_mode;
        // Modes 1 and 3 give 2 for no match and 1 for a listed address; 0, 2 and 4 give the
        // reverse. Action 3 is the same in each row, because an explicit action never consults the
        // mode.
        int none, listed, action;  // verdict for r = -1, 0, 3
    } cases[] = {{1, 2, 1, 3}, {3, 2, 1, 3}, {0, 1, 2, 3}, {2, 1, 2, 3}, {4, 1, 2, 3}, {-1, -1, 0, 3}, {5, -1, 0, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(acl_mode_verdict(-1, c.ip_mode), c.none) << c.ip_mode;
        EXPECT_EQ(acl_mode_verdict(0, c.ip_mode), c.listed) << c.ip_mode;
        EXPECT_EQ(acl_mode_verdict(3, c.ip_mode), c.action) << c.ip_mode;
    }
}

TEST_F(AclDecide, MissingInputsWriteNothing) {
    sockaddr_storage ss{};
    // The address is left null, the one thing missing from this first call.
    acl_query q{.addr_type = kAclAddrIpv4, .port = 443};
    acl_result r;
    // A value no decision produces, so any write to the verdict would show.
    r.verdict = 77;
    EXPECT_EQ(acl_decide(&q, &r), -1);  // no address
    EXPECT_EQ(r.verdict, 77);
    // A decision starts by setting ip_result to -1; the untouched default 0 shows that the inputs
    // were checked before that.
    EXPECT_EQ(r.ip_result, 0);
    // With the address filled in, each of the next calls fails for one reason alone: the missing
    // query, then the missing result.
    q.addr = reinterpret_cast<const sockaddr*>(&ss);
    EXPECT_EQ(acl_decide(nullptr, &r), -1);
    EXPECT_EQ(acl_decide(&q, nullptr), -1);
}

// Uses no fixture, since the flags depend on the verdict alone. Verdict 4 sets two flags, and
// values outside 2 to 4, such as 15 or -1, fall back to direct.
TEST(AclRouteFlags, OneRouteFromTheVerdict) {
    struct Case {
        int verdict;
        int forward, block, direct, proxy;
    } cases[] = {{3, 0, 3, 0, 0}, {4, 4, 0, 0, 2}, {2, 0, 0, 0, 2}, {1, 0, 0, 1, 0},
                 {0, 0, 0, 1, 0}, {-1, 0, 0, 1, 0}, {15, 0, 0, 1, 0}};
    for (const auto& c : cases) {
        acl_result r;
        // 9 is not a value any flag takes, so a flag left uncleared cannot pass for a correct one.
        r.forward = r.block = r.direct = r.proxy = 9;  // stale flags are cleared
        r.verdict = c.verdict;
        acl_route_flags(&r);
        EXPECT_EQ(r.forward, c.forward) << c.verdict;
        EXPECT_EQ(r.block, c.block) << c.verdict;
        EXPECT_EQ(r.direct, c.direct) << c.verdict;
        EXPECT_EQ(r.proxy, c.proxy) << c.verdict;
    }
}

TEST(IsPrivateAddr, FixedLocalRanges) {
    struct Case {
        const char* address;
        int want;
    } cases[] = {
        {"10.0.0.0", 1},        {"10.255.255.255", 1}, {"11.0.0.1", 0},       {"172.16.0.0", 1},
        {"172.31.255.255", 1},  {"172.15.255.255", 0}, {"172.32.0.0", 0},     {"192.168.0.0", 1},
        {"192.168.255.255", 1}, {"192.169.0.1", 0},    {"169.254.0.1", 1},    {"169.253.255.255", 0},
        {"127.0.0.1", 1},       {"127.255.255.255", 1}, {"127.0.0.0", 0},     {"126.255.255.255", 0},
        {"0.0.0.0", 0},         {"8.8.8.8", 0},
        {"::1", 1},             {"::", 0},             {"::2", 0},            {"fe80::1", 1},
        {"febf:ffff::1", 1},    {"fec0::1", 0},        {"fe7f::1", 0},        {"fc00::1", 1},
        {"fdff::1", 1},         {"fe00::1", 0},        {"fb00::1", 0},        {"2001:db8::1", 0},
    };
    for (const auto& c : cases) {
        sockaddr_storage ss{};
        // An assertion rather than an expectation, because after a failed parse the check below
        // would test a zeroed address.
        ASSERT_EQ(get_sockaddr(c.address, nullptr, &ss, 0, 0), 0) << c.address;
        EXPECT_EQ(is_private_addr(reinterpret_cast<const sockaddr*>(&ss)), c.want) << c.address;
    }
    sockaddr_un unix_addr{};
    // A family that is neither IPv4 nor IPv6 has to give 0 without its bytes being read as an
    // address.
    unix_addr.sun_family = AF_UNIX;
    EXPECT_EQ(is_private_addr(reinterpret_cast<const sockaddr*>(&unix_addr)), 0);
    EXPECT_EQ(is_private_addr(nullptr), 0);
}

}  // namespace
