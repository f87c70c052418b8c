// Start-up and teardown of the rule lists and the GeoIP database, through the
// run function.
#include "acl/acl_runtime.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "acl_fixtures.h"
#include "acl/geoip_acl.h"
#include "acl/host_acl.h"
#include "acl/ip_acl.h"
#include "main_loop.h"
#include "private_network_test_env.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The port stays 0, since the database lookup goes by the address alone. ipv4_net must give
// network byte order, which is what s_addr holds.
sockaddr_in v4(const char* text) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = ipv4_net(text);
    return s;
}

// What one run leaves behind: the return value of the run function and everything written to
// stderr between its start and its return.
struct run_outcome {
    int rc;
    std::string log;
};

// Runs velbo's run function with the ACL options; `while_running` is called
// once the loop is about to run, then the loop is stopped.
run_outcome run(std::vector<std::string> acl_args, std::function<void()> while_running = {}) {
    std::vector<std::string> args{"velbo", "-s", "127.0.0.1", "-p", "8388", "-b", "127.0.0.1", "-l", "11500", "-m", "none"};
    args.insert(args.end(), acl_args.begin(), acl_args.end());
    // The pointers lead into the strings of args, so args must not change from here until the run
    // function has returned. As for a real main, a null pointer ends the array and is not counted
    // in argc.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The lambda captures nothing, so it converts to a plain function pointer, and while_running
    // travels through the user pointer instead. An empty function tests false and is skipped. The
    // stop request comes in either case, as the loop would otherwise go on and run would not
    // return.
    const auto ready = [](const int*, void* user) {
        if (auto& fn = *static_cast<std::function<void()>*>(user)) fn();
        request_loop_stop();
    };
    // Capturing spans the whole call, so messages from start-up, from the loop and from teardown
    // all land in one log.
    CaptureStderr();
    const int rc = vq_local_main_loop(static_cast<int>(args.size()), argv.data(), ready, &while_running);
    return {rc, GetCapturedStderr()};
}

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Gives each test its own folder with a good list, a list that cannot be decrypted under its name
// and a broken database, next to the good database fixture.
class AclRuntime : public testing::Test {
protected:
    void SetUp() override {
        list = dir.file("cn.acl.20260108");
        renamed = dir.file("cn.acl.copy");
        // The second list is written with the first one's file name as its password but stored
        // under another name. StartFailures relies on this: loading it must end in the decryption
        // error and -2.
        ASSERT_TRUE(write_acl_lists({{list, "$*.example.cn:1\n10.8.0.0/16:2\n", {}},
                                     {renamed, "$*.example.cn:1\n", {.password = "cn.acl.20260108"}}}));
        // The file can be read but holds no database metadata, so it reaches a different error
        // than a missing file does. The temporary stream closes at the end of this statement, so
        // the bytes are written before a test opens the path.
        std::ofstream(dir.file("corrupt.mmdb")) << std::string(2048, 'x');
    }
    temp_dir dir;
    std::string list, renamed;
    const std::string geo = geo_fixture("geo_main.mmdb");
};

// Each case goes through a complete start that must fail. The last two pin the order: with both
// files bad the database's -1 is returned, and with a good database the list's -2.
TEST_F(AclRuntime, StartFailures) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int rc;
        std::vector<std::string> log;  // lines expected, in order
    } cases[] = {
        {"missing database", {"--ip-acl-mode", "3", "--ipgeo-acl-conf", dir.file("none.mmdb")}, -1,
         {" ERROR [vq_ipgeo_acl_init:", "Can't open " + dir.file("none.mmdb") + "-",
          " ERROR [init_acl_runtime:", "vq_ipgeo_acl_init failed! r=-1\r\n",
          " ERROR [vq_local_main_loop:", "init_acl_runtime failed: r=-1\r\n", "CLEANUP::r=-1 error="}},
        {"corrupt database", {"--ip-acl-mode", "4", "--ipgeo-acl-conf", dir.file("corrupt.mmdb")}, -1,
         {"Can't open " + dir.file("corrupt.mmdb") + "-The MaxMind DB file contains invalid metadata\r\n",
          "vq_ipgeo_acl_init failed! r=-1\r\n", "init_acl_runtime failed: r=-1\r\n", "CLEANUP::r=-1 error="}},
        {"missing list", {"--host-acl-mode", "1", "--host-acl-conf", dir.file("none.acl")}, -2,
         {"NOT found!", " ERROR [init_acl_runtime:", "vq_secure_acl_init failed! r=-2\r\n",
          "init_acl_runtime failed: r=-2\r\n", "CLEANUP::r=-2 error="}},
        {"renamed list", {"--host-acl-mode", "2", "--host-acl-conf", renamed}, -2,
         {"Decryption failed. Wrong password?", "vq_secure_acl_init failed! r=-2\r\n", "CLEANUP::r=-2 error="}},
        {"database opened before the list",
         {"--host-acl-mode", "1", "--ip-acl-mode", "3", "--host-acl-conf", dir.file("none.acl"), "--ipgeo-acl-conf",
          dir.file("none.mmdb")},
         -1, {"vq_ipgeo_acl_init failed! r=-1\r\n", "CLEANUP::r=-1 error="}},
        {"bad list after a good database",
         {"--host-acl-mode", "1", "--ip-acl-mode", "3", "--host-acl-conf", renamed, "--ipgeo-acl-conf", geo},
         -2, {"vq_secure_acl_init failed! r=-2\r\n", "CLEANUP::r=-2 error="}},
    };
    for (const auto& c : cases) {
        const run_outcome r = run(c.args);
        EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.log;
        // Each search starts where the previous fragment was found, so a fragment that occurs only
        // earlier in the log fails the case.
        size_t at = 0;
        for (const auto& line : c.log) {
            at = r.log.find(line, at);
            ASSERT_NE(at, std::string::npos) << c.what << ": no " << line << " in order in\n" << r.log;
        }
        // -1 comes from the database step, which runs before the list step, so the list loader
        // must not have left a message.
        if (c.rc == -1) {
            EXPECT_FALSE(has(r.log, "vq_secure_acl_init")) << c.what;
        }
        // Teardown ran: nothing stays loaded or open.
        const sockaddr_in a = v4("192.0.2.1");
        // In the last case the database had been opened before the list failed, so -1 here shows
        // that it was closed again. The same address gives 0 while that database is open.
        EXPECT_EQ(vq_ipgeo_acl_action(reinterpret_cast<const sockaddr*>(&a)), -1) << c.what;
        EXPECT_EQ(host_acl_match("a.example.cn", 12), -1) << c.what;
    }
}

TEST_F(AclRuntime, LoadedWhileRunningReleasedAfter) {
    // Both modes are needed here: the one list file supplies the host rule and the IP rule, and
    // the database is opened for IP mode.
    const run_outcome r = run({"--host-acl-mode", "1", "--ip-acl-mode", "3", "--host-acl-conf", list,
                               "--ipgeo-acl-conf", geo},
                              [] {
                                  EXPECT_EQ(host_acl_match("a.example.cn", 12), 1);
                                  EXPECT_EQ(ip_acl_lookup(ipv4_net("10.8.3.4")), 2);
                                  const sockaddr_in a = v4("192.0.2.1");
                                  EXPECT_EQ(vq_ipgeo_acl_action(reinterpret_cast<const sockaddr*>(&a)), 0);
                              });
    EXPECT_EQ(r.rc, 0) << r.log;
    // A start and stop without errors must write nothing at all to stderr.
    EXPECT_EQ(r.log, "");
    // The same three queries as inside the callback now give -1, so the answers came from this
    // run's data and did not outlive it.
    EXPECT_EQ(host_acl_match("a.example.cn", 12), -1);
    EXPECT_EQ(ip_acl_lookup(ipv4_net("10.8.3.4")), -1);
    const sockaddr_in a = v4("192.0.2.1");
    EXPECT_EQ(vq_ipgeo_acl_action(reinterpret_cast<const sockaddr*>(&a)), -1);
}

// The paths of switched-off modes point to files that fail to load, so a return value of 0 already
// shows that they were left alone. A mode of -1 counts as set, and a mode without a path loads
// nothing yet still starts.
TEST_F(AclRuntime, WhatEachModeLoads) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool host_rules, geoip;
    } cases[] = {
        // Paths without their modes are never opened, however broken.
        {"both modes 0", {"--host-acl-conf", renamed, "--ipgeo-acl-conf", dir.file("corrupt.mmdb")}, false, false},
        {"host mode only", {"--host-acl-mode", "1", "--host-acl-conf", list, "--ipgeo-acl-conf", dir.file("corrupt.mmdb")},
         true, false},
        {"IP mode only", {"--ip-acl-mode", "-1", "--host-acl-conf", renamed, "--ipgeo-acl-conf", geo}, false, true},
        {"modes without paths", {"--host-acl-mode", "2", "--ip-acl-mode", "4"}, false, false},
    };
    for (const auto& c : cases) {
        const run_outcome r = run(c.args, [&c] {
            // The list's wildcard rule has action 1, while -1 means that no host rules are loaded.
            EXPECT_EQ(host_acl_match("a.example.cn", 12), c.host_rules ? 1 : -1) << c.what;
            const sockaddr_in a = v4("192.0.2.1");
            EXPECT_EQ(vq_ipgeo_acl_action(reinterpret_cast<const sockaddr*>(&a)), c.geoip ? 0 : -1) << c.what;
        });
        EXPECT_EQ(r.rc, 0) << c.what << "\n" << r.log;
    }
}

}  // namespace
