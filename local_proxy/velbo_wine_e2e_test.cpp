// velbo.exe (the Windows build) under Wine, end to end: unmodified Linux curl
// through velbo.exe and the test node to the origin server, in a network
// namespace of the test's own. The program runs under
// scripts/wine-run-private-net.sh --linux, which gives it a private Wine
// prefix; its wine server starts with the first velbo.exe, inside the
// namespace the test makes, and serves every later start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "key_encoder.h"
#include "origin_body.h"
#include "sockets.h"
#include "subprocess.h"

namespace {

using namespace std::chrono_literals;
using e2e::curl;
using e2e::curl_result;
using e2e::node_settings;
using e2e::service;
using e2e::url;

constexpr uint16_t kVelboPort = 11500;
constexpr const char* kPublicAddress = "198.18.0.1";
constexpr const char* kKey = "wine e2e key";
// Wine starts programs slowly, the first one in a fresh server most of all;
// wine-run.sh's set-up before the program may take up to 60 s of this.
constexpr std::chrono::milliseconds kStartWait = 90s;
constexpr std::chrono::milliseconds kWait = 30s;

std::span<const uint8_t> as_bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string proxy_address() { return "127.0.0.1:" + std::to_string(kVelboPort); }

// The Windows build's velbo.exe, or the copy PELORIN_VELBO_EXE names (the
// one unpacked from the archive).
std::string velbo_exe() {
    const char* installed = getenv("PELORIN_VELBO_EXE");
    return installed ? installed : VELBO_WINDOWS_BINARY;
}

class VelboUnderWine : public e2e::network_test {
protected:
    void SetUp() override {
        // The test command builds velbo.exe first: without it there is nothing to test.
        ASSERT_TRUE(std::filesystem::exists(velbo_exe())) << "no " << velbo_exe();
        // Without the private prefix velbo.exe's sockets would be made by the
        // project prefix's wine server, outside the namespace.
        if (!getenv("PELORIN_PRIVATE_WINEPREFIX")) {
            const char* why = "not started by scripts/wine-run-private-net.sh --linux";
            if (getenv("CI")) FAIL() << why;
            GTEST_SKIP() << why;
        }
        network_test::SetUp();
        if (IsSkipped()) return;
        static const bool added = e2e::add_loopback_address(kPublicAddress);
        ASSERT_TRUE(added) << "could not put " << kPublicAddress << " on lo";
    }

    service& start_node_for(const std::string& method, const std::string& obfs) {
        node_settings n;
        n.cipher = method;
        n.key = method == "none" ? "" : kKey;
        n.obfs = obfs;
        n.names.emplace_back("origin.test", "127.0.0.1");
        return start_node(n);
    }

    std::vector<std::string> velbo_argv(uint16_t node_port, const std::string& method, const std::string& obfs) {
        std::vector<std::string> argv = {WINE_RUN, velbo_exe(), "-s", "127.0.0.1", "-p", std::to_string(node_port),
                                         "-b", "127.0.0.1", "-l", std::to_string(kVelboPort), "-m", method,
                                         "--obfs", obfs, "--ip-acl-mode", "1", "--host-acl-mode", "1"};
        if (method != "none") argv.insert(argv.end(), {"-k", encode_velbo_key(kKey)});
        return argv;
    }

    service& start_velbo(uint16_t node_port, const std::string& method, const std::string& obfs) {
        service& velbo = start(velbo_argv(node_port, method, obfs), false);
        EXPECT_TRUE(e2e::wait_until_accepting("127.0.0.1", kVelboPort, kStartWait)) << velbo.err();
        return velbo;
    }

    // Ctrl+C: Wine hands SIGINT to the program as the console's Ctrl+C event.
    static void press_ctrl_c(service& velbo) {
        ASSERT_EQ(kill(velbo.pid(), SIGINT), 0);
        EXPECT_EQ(velbo.wait(kWait), 0) << velbo.err();
    }
};

TEST_F(VelboUnderWine, CurlThroughVelboExeForEveryCipherAndObfuscation) {
    service& origin = start_origin();
    const uint16_t p = origin.port();
    constexpr size_t kSize = 200'000;
    const std::string path = "/bytes/" + std::to_string(kSize);
    for (const char* method : {"salsa20", "xchacha20-ietf-poly1305", "none"}) {
        for (const char* obfs : {"http", "tls", "none"}) {
            SCOPED_TRACE(std::string(method) + " + " + obfs);
            service& node = start_node_for(method, obfs);
            service& velbo = start_velbo(node.port(), method, obfs);
            const std::vector<std::string> ways[] = {
                {"--socks5-hostname", proxy_address(), url("origin.test", p, path)},
                {"-x", "http://" + proxy_address(), url("origin.test", p, path)},
            };
            for (const auto& way : ways) {
                const curl_result r = curl(way);
                ASSERT_EQ(r.status, 0) << way[0] << ": " << r.err << "\nvelbo: " << velbo.err();
                EXPECT_EQ(sha256_hex(as_bytes(r.body)), origin_body_sha256(kSize)) << way[0];
            }
            const auto accepted = node.wait_for_events("accept", 2, kWait);
            ASSERT_EQ(accepted.size(), 2u);
            EXPECT_EQ(accepted.back().get("host"), "origin.test");
            press_ctrl_c(velbo);
            EXPECT_EQ(node.stop(), 0);
        }
    }
}

TEST_F(VelboUnderWine, PrivateDestinationGoesDirect) {
    service& origin = start_origin();
    service& node = start_node_for("salsa20", "tls");
    service& velbo = start_velbo(node.port(), "salsa20", "tls");
    const curl_result r = curl({"--socks5", proxy_address(), url("127.0.0.1", origin.port(), "/")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.body, "origin\n");
    EXPECT_TRUE(node.events("accept").empty());
    press_ctrl_c(velbo);
    // The listener is gone once velbo.exe has ended.
    uint16_t bound = 0;
    const int fd = open_listener("127.0.0.1", kVelboPort, &bound);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd >= 0) close(fd);
}

TEST_F(VelboUnderWine, TakenPortFailsTheStartWithStatusTwo) {
    uint16_t bound = 0;
    const int taken = open_listener("127.0.0.1", kVelboPort, &bound);
    ASSERT_GE(taken, 0) << strerror(errno);
    subprocess velbo(velbo_argv(1, "none", "none"));
    EXPECT_EQ(velbo.wait(kStartWait), 2) << velbo.err();
    EXPECT_NE(velbo.err().find("init_tcp_runtime failed: r=-10"), std::string::npos) << velbo.err();
    EXPECT_NE(velbo.err().find("Address already in use"), std::string::npos) << velbo.err();
    close(taken);
}

}  // namespace
