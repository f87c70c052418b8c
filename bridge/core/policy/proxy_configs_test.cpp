#include "policy/proxy_configs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/proxy_config_ids.h"
#include "testing/test_log_capture.h"
#include "vq_bridge_core.h"

namespace vqb {
namespace {

// A label longer than 63 characters: the resolver refuses it without asking the network.
const std::string unresolvable = std::string(64, 'a') + ".invalid";

class ProxyConfigs : public testing::Test {
protected:
    void TearDown() override { delete_every_proxy_config(); }
    log_capture log;
};

TEST_F(ProxyConfigs, SeventeenthIsRefusedAndIdsAreNeverReused) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < 16; ++i) ids.push_back(VQBridge_AddProxyConfig(1, "127.0.0.1", static_cast<uint16_t>(1000 + i)));
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[0] + i);
    EXPECT_EQ(VQBridge_AddProxyConfig(1, "127.0.0.1", 2000), 0u);
    EXPECT_EQ(VQBridge_DeleteProxyConfig(ids[3]), 1);
    EXPECT_TRUE(log_capture::has("Deleted proxy config ID " + std::to_string(ids[3])));
    const uint32_t next = VQBridge_AddProxyConfig(1, "127.0.0.1", 2000);
    EXPECT_EQ(next, ids.back() + 1);
    // Deleting compacts the table in order.
    std::vector<uint32_t> expected = ids;
    expected.erase(expected.begin() + 3);
    expected.push_back(next);
    EXPECT_EQ(proxy_config_ids(), expected);
    EXPECT_TRUE(log_capture::lines().size() == 1) << "dotted addresses resolve without log lines";
}

TEST_F(ProxyConfigs, RefusesBadArgumentsAndOtherTypes) {
    EXPECT_EQ(VQBridge_AddProxyConfig(1, "", 1080), 0u);
    EXPECT_EQ(VQBridge_AddProxyConfig(1, nullptr, 1080), 0u);
    EXPECT_EQ(VQBridge_AddProxyConfig(1, "127.0.0.1", 0), 0u);
    EXPECT_TRUE(log_capture::lines().empty());
    EXPECT_EQ(VQBridge_AddProxyConfig(2, "127.0.0.1", 1080), 0u);
    EXPECT_EQ(log_capture::lines(), std::vector<std::string>{"Rejected proxy config: only SOCKS5 is supported"});
    log_capture::clear();
    EXPECT_EQ(VQBridge_AddProxyConfig(1, unresolvable.c_str(), 1080), 0u);
    EXPECT_EQ(log_capture::lines(), std::vector<std::string>{"Failed to resolve hostname: " + unresolvable});
    EXPECT_TRUE(proxy_config_ids().empty());
}

TEST_F(ProxyConfigs, HostNamesResolveTwiceWithLogLines) {
    const uint32_t id = VQBridge_AddProxyConfig(1, "localhost", 1080);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(log_capture::count("Resolved localhost to 127.0.0.1"), 2u);
    std::shared_lock lock(rules_lock());
    const proxy_config* c = find_proxy_config_locked(id);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->host, "localhost");
    EXPECT_EQ(c->address, resolve_host_ipv4("127.0.0.1"));
    EXPECT_EQ(c->port, 1080);
}

TEST_F(ProxyConfigs, EditChangesOneConfigInPlace) {
    const uint32_t a = VQBridge_AddProxyConfig(1, "127.0.0.1", 1080);
    const uint32_t b = VQBridge_AddProxyConfig(1, "127.0.0.2", 1081);
    EXPECT_EQ(VQBridge_EditProxyConfig(a, 1, "127.0.0.9", 9050), 1);
    EXPECT_TRUE(log_capture::has("Edited proxy config ID " + std::to_string(a) + ": socks5://127.0.0.9:9050"));
    EXPECT_EQ(VQBridge_EditProxyConfig(a, 2, "127.0.0.9", 9050), 0);
    EXPECT_TRUE(log_capture::has("Rejected proxy config edit: only SOCKS5 is supported"));
    EXPECT_EQ(VQBridge_EditProxyConfig(b + 10, 1, "127.0.0.9", 9050), 0);
    EXPECT_EQ(VQBridge_EditProxyConfig(a, 1, "127.0.0.9", 0), 0);
    EXPECT_EQ(VQBridge_EditProxyConfig(a, 1, unresolvable.c_str(), 9050), 0);
    EXPECT_EQ(proxy_config_ids(), (std::vector<uint32_t>{a, b}));
    std::shared_lock lock(rules_lock());
    EXPECT_STREQ(find_proxy_config_locked(a)->host, "127.0.0.9");
    EXPECT_EQ(find_proxy_config_locked(a)->port, 9050);
}

TEST_F(ProxyConfigs, UnknownIdsFallBackToTheFirstConfig) {
    {
        std::shared_lock lock(rules_lock());
        EXPECT_EQ(find_proxy_config_locked(1), nullptr);
    }
    EXPECT_EQ(VQBridge_DeleteProxyConfig(12345), 0);
    const uint32_t a = VQBridge_AddProxyConfig(1, "127.0.0.1", 1080);
    const uint32_t b = VQBridge_AddProxyConfig(1, "127.0.0.1", 1081);
    std::shared_lock lock(rules_lock());
    EXPECT_EQ(find_proxy_config_locked(b)->id, b);
    EXPECT_EQ(find_proxy_config_locked(b + 1)->id, a);
    EXPECT_EQ(find_proxy_config_locked(0)->id, a);
}

TEST_F(ProxyConfigs, ResolvingHosts) {
    EXPECT_EQ(resolve_host_ipv4(nullptr), 0u);
    EXPECT_EQ(resolve_host_ipv4(""), 0u);
    const uint32_t a = resolve_host_ipv4("10.1.2.3");
    const uint8_t* o = reinterpret_cast<const uint8_t*>(&a);
    EXPECT_EQ((std::vector<int>{o[0], o[1], o[2], o[3]}), (std::vector<int>{10, 1, 2, 3}));
    EXPECT_TRUE(log_capture::lines().empty());
}

}  // namespace
}  // namespace vqb
