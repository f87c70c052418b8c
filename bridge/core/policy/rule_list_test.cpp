#include "policy/rule_list.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "runtime/locks.h"
#include "testing/test_log_capture.h"
#include "vq_bridge_core.h"

namespace vqb {
namespace {

class RuleList : public testing::Test {
protected:
    void SetUp() override {
        free_all_rules();
        VQBridge_SetBlockDoh(nullptr, nullptr);
    }
    void TearDown() override { free_all_rules(); }

    static uint32_t add(const char* process) { return VQBridge_AddRule(process, "*", "*", 2, 0, 0); }

    static std::vector<uint32_t> order(const std::vector<uint32_t>& ids) {
        std::vector<uint32_t> by_position(ids.size());
        for (uint32_t id : ids) {
            const uint32_t p = VQBridge_GetRulePosition(id);
            EXPECT_GE(p, 1u);
            if (p >= 1 && p <= ids.size()) by_position[p - 1] = id;
        }
        return by_position;
    }
    log_capture log;
};

TEST_F(RuleList, IdsCountUpAndAreNeverReused) {
    EXPECT_EQ(VQBridge_AddRule("", "*", "*", 0, 0, 0), 0u);
    EXPECT_EQ(VQBridge_AddRule(nullptr, "*", "*", 0, 0, 0), 0u);
    const uint32_t a = add("a.exe");
    const uint32_t b = add("b.exe");
    EXPECT_NE(a, 0u);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(VQBridge_DeleteRule(b), 1);
    EXPECT_EQ(add("c.exe"), b + 1);
    EXPECT_TRUE(log_capture::has("Deleted rule ID: " + std::to_string(b)));
}

TEST_F(RuleList, PositionsFollowDeletesAndMoves) {
    const uint32_t a = add("a.exe"), b = add("b.exe"), c = add("c.exe");
    EXPECT_EQ(order({a, b, c}), (std::vector<uint32_t>{a, b, c}));

    EXPECT_EQ(VQBridge_MoveRuleToPosition(a, 2), 1);
    EXPECT_EQ(order({a, b, c}), (std::vector<uint32_t>{b, a, c}));
    EXPECT_EQ(VQBridge_MoveRuleToPosition(b, 3), 1);
    EXPECT_EQ(order({a, b, c}), (std::vector<uint32_t>{a, c, b}));
    EXPECT_EQ(VQBridge_MoveRuleToPosition(a, 99), 1);  // beyond the end: last
    EXPECT_EQ(order({a, b, c}), (std::vector<uint32_t>{c, b, a}));
    EXPECT_EQ(VQBridge_MoveRuleToPosition(a, 1), 1);
    EXPECT_EQ(order({a, b, c}), (std::vector<uint32_t>{a, c, b}));

    EXPECT_EQ(VQBridge_DeleteRule(a), 1);
    EXPECT_EQ(VQBridge_GetRulePosition(c), 1u);
    EXPECT_EQ(VQBridge_GetRulePosition(b), 2u);
    EXPECT_EQ(VQBridge_GetRulePosition(a), 0u);
}

TEST_F(RuleList, MovingTheOnlyRuleKeepsItFirstAndLogsTheRequest) {
    const uint32_t only = add("a.exe");
    EXPECT_EQ(VQBridge_MoveRuleToPosition(only, 5), 1);
    EXPECT_EQ(VQBridge_GetRulePosition(only), 1u);
    EXPECT_TRUE(log_capture::has("Moved rule ID " + std::to_string(only) + " to position 5"));
}

TEST_F(RuleList, UnknownIdsAndBadArgumentsChangeNothing) {
    const uint32_t id = add("a.exe");
    for (uint32_t bad : {0u, id + 100}) {
        EXPECT_EQ(VQBridge_EnableRule(bad), 0);
        EXPECT_EQ(VQBridge_DisableRule(bad), 0);
        EXPECT_EQ(VQBridge_DeleteRule(bad), 0);
        EXPECT_EQ(VQBridge_GetRulePosition(bad), 0u);
        EXPECT_EQ(VQBridge_MoveRuleToPosition(bad, 1), 0);
        EXPECT_EQ(VQBridge_EditRule(bad, "b.exe", "*", "*", 0, 0, 0), 0);
    }
    EXPECT_EQ(VQBridge_MoveRuleToPosition(id, 0), 0);
    EXPECT_EQ(VQBridge_EditRule(id, nullptr, "*", "*", 0, 0, 0), 0);
    EXPECT_EQ(VQBridge_EditRule(id, "b.exe", nullptr, "*", 0, 0, 0), 0);
    EXPECT_EQ(VQBridge_EditRule(id, "b.exe", "*", nullptr, 0, 0, 0), 0);
    EXPECT_TRUE(log_capture::lines().empty());
}

TEST_F(RuleList, EditKeepsPlaceAndEnabledState) {
    const uint32_t a = add("a.exe"), b = add("b.exe");
    EXPECT_EQ(VQBridge_DisableRule(a), 1);
    EXPECT_EQ(VQBridge_EditRule(a, "x.exe", "", "", 1, 2, 7), 1);
    EXPECT_TRUE(log_capture::has("Updated rule ID: " + std::to_string(a) + " (ProxyConfigId: 7)"));
    EXPECT_EQ(order({a, b}), (std::vector<uint32_t>{a, b}));
    std::shared_lock lock(rules_lock());
    const proxy_rule* r = first_rule_locked();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->process, "x.exe");
    EXPECT_STREQ(r->hosts.get(), "");  // no "*" default on edit
    EXPECT_STREQ(r->ports.get(), "");
    EXPECT_EQ(r->protocol, 1);
    EXPECT_EQ(r->action, 2);
    EXPECT_EQ(r->proxy_config_id, 7u);
    EXPECT_EQ(r->enabled, 0);
}

TEST_F(RuleList, AddStoresStarForEmptyListsAndCutsLongPatterns) {
    const std::string long_pattern(2000, 'p');
    ASSERT_NE(VQBridge_AddRule(long_pattern.c_str(), "", nullptr, 0, 0, 0), 0u);
    std::shared_lock lock(rules_lock());
    const proxy_rule* r = first_rule_locked();
    EXPECT_EQ(std::string(r->process), std::string(1023, 'p'));
    EXPECT_STREQ(r->hosts.get(), "*");
    EXPECT_STREQ(r->ports.get(), "*");
}

TEST_F(RuleList, RulesActiveFollowsEnabledRulesAndDohList) {
    EXPECT_FALSE(rules_active());
    const uint32_t id = add("a.exe");
    EXPECT_TRUE(rules_active());
    EXPECT_EQ(VQBridge_DisableRule(id), 1);
    EXPECT_TRUE(log_capture::has("Disabled rule ID: " + std::to_string(id)));
    EXPECT_FALSE(rules_active());
    VQBridge_SetBlockDoh("1.1.1.1", "a.exe");
    EXPECT_TRUE(rules_active());
    VQBridge_SetBlockDoh("", "a.exe");
    EXPECT_FALSE(rules_active());
    EXPECT_EQ(VQBridge_EnableRule(id), 1);
    EXPECT_TRUE(log_capture::has("Enabled rule ID: " + std::to_string(id)));
    EXPECT_TRUE(rules_active());
    EXPECT_EQ(VQBridge_DeleteRule(id), 1);
    EXPECT_FALSE(rules_active());
}

}  // namespace
}  // namespace vqb
