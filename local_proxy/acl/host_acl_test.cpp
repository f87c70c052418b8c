/*
 * Tests host rules from the rule line to the answer, and the match tree below them directly. The
 * fixture rebuilds the process-wide tree for each rule set, while the last test uses a tree of its
 * own with names it reverses by hand. Covered are precedence between rules, length limits, a
 * missing tree and growth of the node array.
 */
#include "acl/host_acl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "acl/acl_rule_fields.h"
#include "acl/match_tree.h"

namespace {

class HostAcl : public testing::Test {
protected:
    // The tree and the group store outlive a test, so rules left here would answer queries in the
    // next one.
    void TearDown() override {
        host_acl_free();
        acl_groups_free();
    }
    // Starting from a fresh tree keeps the cases apart. A failed ASSERT leaves only this function,
    // not the test that called it.
    static void load(const std::vector<std::string>& rules) {
        host_acl_free();
        ASSERT_TRUE(host_acl_create());
        for (const auto& r : rules) ASSERT_EQ(parse_host_acl_line(r), 0) << r;
    }
    static int match(const std::string& name) { return host_acl_match(name.data(), name.size()); }
};

// For example, "$*.example.org" is stored as "gro.elpmaxe.". The reversed badexample.org has "d"
// where the rule has its last ".", so the walk stops without a match, while example.org itself is
// caught by the extra look for a "." child.
TEST_F(HostAcl, RulesAndMatches) {
    struct Case {
        std::vector<std::string> rules;
        std::vector<std::pair<std::string, int>> queries;
    } cases[] = {
        {{"$*.example.org:2"}, {{"example.org", 2}, {"a.example.org", 2}, {"a.b.example.org", 2}, {"badexample.org", -1}, {"org", -1}}},
        {{"$*example.org:2"}, {{"example.org", 2}, {"badexample.org", 2}, {"a.example.org", 2}, {"example.org.cn", -1}}},
        {{"$example.org:2"}, {{"example.org", 2}, {"a.example.org", -1}, {"xample.org", -1}, {"EXAMPLE.org", -1}}},
        {{"$example.org:1", "$example.org:2"}, {{"example.org", 1}}},                 // the first of two equal rules
        {{"$example.org?x"}, {{"example.org", 0}}},                                     // group only: action 0
        {{"$example.org"}, {{"example.org", 0}, {"a.example.org", -1}}},                // a name alone: listed, action 0
        {{"$example.org:18"}, {{"example.org", 2}}},                                    // low 4 bits
        {{"$example.org:-1"}, {{"example.org", 15}}},
        {{"$example.org:x"}, {{"example.org", 0}}},
        {{"$example.org:3?1.2.3.4:80&5.6.7.8:443"}, {{"example.org", 3}}},              // a group changes nothing
        {{"$*.org:1", "$*.example.org:2"}, {{"a.example.org", 2}, {"a.other.org", 1}, {"org", 1}}},  // longest wins
        {{"$*.example.org:2", "$*.org:1"}, {{"a.example.org", 2}}},                     // whatever the order
        {{"$example.org:1", "$*.example.org:2"}, {{"example.org", 2}, {"www.example.org", 2}}},  // "*." beats exact
        {{"$*.example.org:2", "$www.example.org:3"}, {{"www.example.org", 3}, {"a.www.example.org", 2}, {"example.org", 2}}},
        {{"$a.example.org:3"}, {{"example.org", -1}, {"b.a.example.org", -1}}},         // a prefix of a rule is no rule
        {{"$*.a.example.org:3"}, {{"example.org", -1}, {"b.a.example.org", 3}}},
        {{"$:1", "$*:1", "$?g", "$*?g", "$"}, {{"", -1}, {"a", -1}, {":1", -1}}},          // empty names store nothing
    };
    for (const auto& c : cases) {
        load(c.rules);
        for (const auto& [name, want] : c.queries) EXPECT_EQ(match(name), want) << c.rules[0] << " / " << name;
    }
}

TEST_F(HostAcl, NameLengthLimits) {
    const std::string n255(255, 'x');
    // Both lines return 0, as load demands, although the 256-character name is dropped.
    load({"$" + n255 + ":5", "$" + std::string(256, 'y') + ":6"});
    EXPECT_EQ(match(n255), 5);
    EXPECT_EQ(match(n255 + "zzzz"), 5);       // a longer query name is matched by its first 255
    EXPECT_EQ(match(std::string(256, 'y')), -1);  // a 256-character rule name was ignored
    EXPECT_EQ(host_acl_match(n255.data(), 0), -1);
    EXPECT_EQ(host_acl_match(nullptr, 3), -1);
}

TEST_F(HostAcl, NoRulesLoaded) {
    // Freeing is harmless without a tree, and it makes sure that none is present here.
    host_acl_free();
    EXPECT_EQ(match("example.org"), -1);
    EXPECT_EQ(parse_host_acl_line("$example.org:1"), -1);  // no tree to store into
}

TEST_F(HostAcl, ManyRulesSurviveArrayGrowthAndShrink) {
    // 4000 names of about 20 characters need several growth steps beyond the
    // first 21845 nodes.
    std::vector<std::string> names;
    // The factor 7919 gives each rule a different number and so a name of its own; no rule is
    // ignored as a repeat.
    for (int i = 0; i < 4000; ++i) names.push_back("h" + std::to_string(i * 7919) + ".zone" + std::to_string(i % 97) + ".example");
    host_acl_free();
    ASSERT_TRUE(host_acl_create());
    // The actions run from 1 to 4, so a wrong node shows up as a wrong number: rule 5 must give 2.
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(parse_host_acl_line("$" + names[i] + ":" + std::to_string(1 + i % 4)), 0);
    // Capacity now equals the nodes in use, so the next new node has to enlarge the array.
    host_acl_shrink();
    for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(match(names[i]), static_cast<int>(1 + i % 4)) << names[i];
    // The numbers are multiples of 7919, so h1 is not among them. The walk may follow other rules'
    // nodes for a while but finds no rule ending at this name.
    EXPECT_EQ(match("h1.zone1.example"), -1);
    // Growth after a shrink still works.
    ASSERT_EQ(parse_host_acl_line("$late.example:3"), 0);
    EXPECT_EQ(match("late.example"), 3);
}

// The names are passed already reversed, as the tree itself does not turn them round.
TEST(MatchTree, GroupNumberOfTheMatchingRule) {
    match_tree* tree = match_tree_init();
    ASSERT_NE(tree, nullptr);
    const uint32_t g = acl_group_number("1.2.3.4:80&5.6.7.8:81");
    EXPECT_EQ(acl_group_number("1.2.3.4:80&5.6.7.8:81"), g);  // kept once
    ASSERT_EQ(match_tree_insert(tree, "gro.elpmaxe", 11, false, 2, g), 0);
    ASSERT_EQ(match_tree_insert(tree, "gro.", 4, true, 1, 0), 0);
    // 99 is no expected result, so a group number that was not written would be noticed.
    uint32_t group = 99;
    // The walk passes the wildcard "gro." after 4 bytes with action 1, then reaches the exact rule
    // after 11, which replaces it.
    EXPECT_EQ(match_tree_match(tree, "gro.elpmaxe", 11, true, &group), 2);
    ASSERT_NE(acl_group_text(group), nullptr);
    EXPECT_EQ(*acl_group_text(group), "1.2.3.4:80&5.6.7.8:81");
    // Without `longest` the first rule met on the walk answers.
    EXPECT_EQ(match_tree_match(tree, "gro.elpmaxe", 11, false, &group), 1);
    // The "gro." rule was stored with group 0, which means no group.
    EXPECT_EQ(group, 0u);
    EXPECT_EQ(match_tree_match(tree, "moc", 3, true, &group), -1);
    match_tree_free(tree);
    acl_groups_free();
    EXPECT_EQ(acl_group_text(g), nullptr);
}

}  // namespace
