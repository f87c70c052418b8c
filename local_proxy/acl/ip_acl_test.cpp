#include "acl/ip_acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acl_fixtures.h"
#include "acl/acl_rule_fields.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class IpAcl : public testing::Test {
protected:
    void TearDown() override {
        ip_acl_init();
        acl_groups_free();
    }
};

TEST_F(IpAcl, EmptyBeforeAnyLoad) {
    // Whether or not this runs first in its process, every test leaves the
    // table as the program starts it.
    EXPECT_EQ(ip_acl_lookup(ipv4_net("10.1.2.3")), -1);
    EXPECT_EQ(ip_acl_lookup(0), -1);
}

TEST_F(IpAcl, RulesAndLookups) {
    struct Case {
        std::vector<std::string> rules;
        std::vector<std::pair<const char*, int>> queries;
        std::string log;  // the whole log of loading the rules, timestamps aside
    } cases[] = {
        {{"10.1.0.0/16:3"}, {{"10.1.2.3", 3}, {"10.2.0.1", -1}}, ""},
        {{"10.1.0.0/16:3", "10.1.2.0/24:2"}, {{"10.1.2.3", 2}, {"10.1.3.3", 3}}, ""},
        {{"10.1.2.0/24:2", "10.1.0.0/16:3"}, {{"10.1.2.3", 2}, {"10.1.3.3", 3}}, ""},  // longest prefix, whatever the order
        {{"1.2.3.4/32:1", "1.2.3.4/32:2"}, {{"1.2.3.4", 2}}, ""},                       // the later of two equal rules
        {{"10.9.8.7/8:4"}, {{"10.200.1.1", 4}}, ""},                                      // host bits masked off
        {{"10.0.0.0/8"}, {{"10.0.0.1", 0}}, ""},                                          // listed, no action
        {{"10.0.0.0/8:258"}, {{"10.0.0.1", 2}}, ""},                                      // low 8 bits
        {{"10.0.0.0/8:200"}, {{"10.0.0.1", -56}}, ""},                                    // signed 8 bits
        {{"10.0.0.0/8?1.2.3.4:80"}, {{"10.0.0.1", 0}}, ""},                               // ":" only in the group
        {{"10.0.0.0/8:1?1.2.3.4:80&5.6.7.8:80"}, {{"10.0.0.1", 1}}, ""},
        {{"8.0.0.0/8:1", "0.0.0.0/8:2"}, {{"8.8.8.8", 1}, {"0.1.2.3", 2}}, ""},
        {{"1.0.0.0/4:2"}, {{"1.2.3.4", -1}}, ""},                                         // prefixes under 8 never match
        {{"1.2.3.4/33"}, {{"1.2.3.4", -1}}, " WARN  [parse_ip_acl_line:] mask[33]\r\n"},
        {{"1.2.3.4/0:1"}, {{"1.2.3.4", -1}}, " WARN  [parse_ip_acl_line:] mask[0:1]\r\n"},
        {{"1.2.3.4:1"}, {{"1.2.3.4", -1}}, " WARN  [parse_ip_acl_line:] buf[1.2.3.4:1]\r\n"},
        {{"1.2.3/24:1", "1.2.3.256/24:1", "1.2.3.4x/24:1"}, {{"1.2.3.4", -1}}, ""},     // bad addresses: silently skipped
    };
    for (const auto& c : cases) {
        ip_acl_init();
        CaptureStderr();
        for (const auto& r : c.rules) parse_ip_acl_line(r);
        std::string log = GetCapturedStderr();
        // Drop the time stamp and the line number.
        if (log.size() > 12) {
            log.erase(0, 12);
            const size_t colon = log.find(':');
            const size_t bracket = log.find(']');
            if (colon < bracket) log.erase(colon + 1, bracket - colon - 1);
        }
        EXPECT_EQ(log, c.log) << c.rules[0];
        for (const auto& [addr, want] : c.queries) EXPECT_EQ(ip_acl_lookup(ipv4_net(addr)), want) << c.rules[0] << " / " << addr;
    }
}

TEST_F(IpAcl, RulesBeyondTheTableAreSkippedWithOneWarning) {
    ip_acl_init();
    std::vector<std::string> rules;
    for (uint32_t i = 0; i < kIpAclEntries + 20; ++i)
        rules.push_back(std::to_string(20 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                        ".0/24:" + std::to_string(1 + i % 3));
    CaptureStderr();
    for (const auto& r : rules) parse_ip_acl_line(r);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("more than 8192 IP rules: the rest are skipped\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\r\n"), log.size() - 2) << "one line only: " << log;
    for (uint32_t i = 0; i < kIpAclEntries + 20; ++i) {
        const std::string host = rules[i].substr(0, rules[i].find('/') - 1) + "9";
        ASSERT_EQ(ip_acl_lookup(ipv4_net(host.c_str())), i < kIpAclEntries ? static_cast<int>(1 + i % 3) : -1) << host;
    }
    // Emptying the table makes room again.
    ip_acl_init();
    parse_ip_acl_line("30.0.0.0/8:2");
    EXPECT_EQ(ip_acl_lookup(ipv4_net("30.1.1.1")), 2);
}

}  // namespace
