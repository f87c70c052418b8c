/*
 * Loads encrypted lists written by the fixtures and queries the host and IP stores to see which
 * rules arrived. The stores are global, so the fixture class initialises the IP store before each
 * test and frees the runtime after it. The tests follow a full load, a read that fails after its
 * lines were delivered, a missing file, a wrong password, and the line handler called directly.
 */
#include "acl/acl_load.h"

#include <gtest/gtest.h>

#include <string>

#include "acl_fixtures.h"
#include "acl/acl_runtime.h"
#include "acl/host_acl.h"
#include "acl/ip_acl.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

int host(const std::string& name) { return host_acl_match(name.data(), name.size()); }

// Three lines must be ignored because of their first character: the one with "#", the indented one
// and "not a rule". Both "$" lines and both digit lines become rules.
const char* kList =
    "# cn.acl: domestic rules\r\n"
    "$*.example.cn:1\r\n"
    "$mirror.example.org:2?10.0.0.1:8080\r\n"
    "10.8.0.0/16:1\r\n"
    "  $indented.example:1\r\n"
    "not a rule\r\n"
    "203.0.113.0/24:2?203.0.113.1:443&203.0.113.2:443\r\n";

class AclLoad : public testing::Test {
protected:
    // The load creates the host tree itself but does not initialise the IP store, so this must
    // come first.
    void SetUp() override { ip_acl_init(); }
    void TearDown() override { free_acl_runtime(); }
    temp_dir dir;
};

TEST_F(AclLoad, OneFileFillsBothStores) {
    const std::string path = dir.file("cn.acl.20260108");
    ASSERT_TRUE(write_acl_list(path, kList));
    CaptureStderr();
    EXPECT_EQ(vq_secure_acl_init(path.c_str(), "cn.acl.20260108"), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(host("www.example.cn"), 1);
    EXPECT_EQ(host("mirror.example.org"), 2);
    EXPECT_EQ(host("indented.example"), -1);  // rules start in the first column
    EXPECT_EQ(ip_acl_lookup(ipv4_net("10.8.1.1")), 1);
    EXPECT_EQ(ip_acl_lookup(ipv4_net("203.0.113.77")), 2);
    EXPECT_EQ(ip_acl_lookup(ipv4_net("10.9.1.1")), -1);
}

TEST_F(AclLoad, AFailedReadDropsHostRulesAndKeepsIpRules) {
    // Cut inside the gzip trailer: every line arrives, then the read fails.
    const std::string path = dir.file("oversea.acl.20260108");
    ASSERT_TRUE(write_acl_list(path, kList, {.cut_compressed = 3}));
    CaptureStderr();
    EXPECT_EQ(vq_secure_acl_init(path.c_str(), "oversea.acl.20260108"), -2);
    EXPECT_NE(GetCapturedStderr().find("Decompression failed."), std::string::npos);
    // The rule was stored during the read, so -1 shows that the tree was dropped afterwards.
    EXPECT_EQ(host("www.example.cn"), -1);
    EXPECT_EQ(ip_acl_lookup(ipv4_net("10.8.1.1")), 1);

    // A later good load builds a fresh tree.
    const std::string good = dir.file("daily.acl");
    ASSERT_TRUE(write_acl_list(good, "$*.example.cn:3\n"));
    EXPECT_EQ(vq_secure_acl_init(good.c_str(), "daily.acl"), 0);
    EXPECT_EQ(host("www.example.cn"), 3);
}

TEST_F(AclLoad, MissingFileOrWrongName) {
    CaptureStderr();
    EXPECT_EQ(vq_secure_acl_init(dir.file("cn.acl").c_str(), "cn.acl"), -2);
    EXPECT_NE(GetCapturedStderr().find("NOT found!"), std::string::npos);

    const std::string path = dir.file("cn.acl.renamed");
    // The file is encrypted under one name and read with another as the password, as after a
    // rename.
    ASSERT_TRUE(write_acl_list(path, kList, {.password = "cn.acl.20260108"}));
    CaptureStderr();
    EXPECT_EQ(vq_secure_acl_init(path.c_str(), "cn.acl.renamed"), -2);
    EXPECT_NE(GetCapturedStderr().find("Decryption failed. Wrong password?"), std::string::npos);
    EXPECT_EQ(host("www.example.cn"), -1);
}

TEST_F(AclLoad, LineHandlerDispatch) {
    // acl_line_cb does not create the tree, so a "$" line needs this call first.
    ASSERT_TRUE(host_acl_create());
    const auto feed = [](const std::string& line) { return acl_line_cb(line.data(), static_cast<int>(line.size()), nullptr); };
    EXPECT_EQ(feed("$a.example:1"), 0);
    EXPECT_EQ(feed("1.2.3.0/24:2"), 0);
    CaptureStderr();
    EXPECT_EQ(feed("9 is not an IP rule"), 0);  // logged, never stops the load
    EXPECT_NE(GetCapturedStderr().find("buf[9 is not an IP rule]"), std::string::npos);
    EXPECT_EQ(feed("#$b.example:1"), 0);
    EXPECT_EQ(acl_line_cb("$c.example:1", 0, nullptr), 0);  // lengths outside 1 to 255 are ignored
    // One "$" plus 300 letters makes 301, beyond the limit of 255, so it returns 0 without
    // parsing.
    EXPECT_EQ(acl_line_cb(("$" + std::string(300, 'd')).c_str(), 301, nullptr), 0);
    EXPECT_EQ(host("a.example"), 1);
    EXPECT_EQ(host("b.example"), -1);
    EXPECT_EQ(host("c.example"), -1);
    EXPECT_EQ(ip_acl_lookup(ipv4_net("1.2.3.4")), 2);
    host_acl_free();
    EXPECT_NE(feed("$e.example:1"), 0);  // a host rule that cannot be stored stops the load
}

}  // namespace
