// velbo as a program: exit statuses, signals and start failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "key_encoder.h"
#include "private_network_test_env.h"
#include "sockets.h"
#include "subprocess.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> velbo(std::vector<std::string> args) {
    args.insert(args.begin(), VELBO_BINARY);
    return args;
}

const std::vector<std::string> kRunnable = {"-s", "127.0.0.1", "-p", "8388", "-b", "127.0.0.1", "-l", "11500", "-m", "none"};

constexpr uint16_t kVelboPort = 11500;

// A socket listening on velbo's port, or -1 when the port is taken.
int listen_on_velbo_port() {
    uint16_t bound = 0;
    return open_listener("127.0.0.1", kVelboPort, &bound);
}

// The hooks that let tests replace randomness, clocks and other internals
// are compiled into the test builds only: the program holds none of them.
TEST(VelboProcess, ShippedProgramHoldsNoTestSeams) {
    std::ifstream in(VELBO_BINARY, std::ios::binary);
    ASSERT_TRUE(in);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(image.find("vq_local_main_loop"), std::string::npos);  // symbol names are in this build
    EXPECT_EQ(image.find("_for_testing"), std::string::npos);
}

TEST(VelboProcess, OptionErrorsExitWithOne) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err_pattern;  // regex over the whole of stderr
    } cases[] = {
        {"no arguments", {}, ""},
        {"-h", {"-h", "1", "-s", "a", "-p", "1", "-b", "127.0.0.1", "-l", "1"}, ""},
        {"salsa20 without -k",
         {"-s", "a", "-p", "1", "-b", "127.0.0.1", "-l", "1", "-m", "salsa20"},
         R"(\d\d:\d\d:\d\d\.\d\d\d WARN  \[parse_argus:\d+\] \tmethod or key is NULL!\r\n)"},
        {"option without value",
         {"-s", "a", "-p", "1", "-b", "127.0.0.1", "-l", "1", "-m", "none", "-k"},
         R"(.* WARN  \[parse_argus:\d+\] \toption -k has no value\r\n)"},
        {"port out of range",
         {"-s", "a", "-p", "70000", "-b", "127.0.0.1", "-l", "1", "-m", "none"},
         R"(.* WARN  \[parse_argus:\d+\] \tinvalid port for -p: 70000\r\n)"},
        {"header injection through --obfs-host",
         {"-s", "a", "-p", "1", "-b", "127.0.0.1", "-l", "1", "-m", "none", "--obfs-host", "h\r\nX: 1"},
         R"(.* WARN  \[parse_argus:\d+\] \t--obfs-host holds CR, LF or NUL: h\\x0d\\x0aX: 1\r\n)"},
    };
    for (const auto& c : cases) {
        subprocess p(velbo(c.args));
        EXPECT_EQ(p.wait(10s), 1) << c.name;
        EXPECT_EQ(p.out(), "") << c.name;
        if (c.err_pattern.empty())
            EXPECT_EQ(p.err(), "") << c.name;
        else
            EXPECT_TRUE(std::regex_match(p.err(), std::regex(c.err_pattern))) << c.name << ": " << p.err();
    }
}

TEST(VelboProcess, SignalsStopTheLoopWithStatusZero) {
    for (int signo : {SIGINT, SIGTERM}) {
        subprocess p(velbo(kRunnable));
        ASSERT_TRUE(e2e::wait_until_accepting("127.0.0.1", kVelboPort, 10s)) << p.err();
        p.signal(signo);
        EXPECT_EQ(p.wait(10s), 0) << strsignal(signo) << ": " << p.err();
        EXPECT_EQ(p.err(), "") << strsignal(signo);
        const int fd = listen_on_velbo_port();  // the port was released
        EXPECT_GE(fd, 0) << strsignal(signo);
        close(fd);
    }
}

TEST(VelboProcess, PortAlreadyTakenFailsToStart) {
    const int taken = listen_on_velbo_port();
    ASSERT_GE(taken, 0);
    subprocess p(velbo(kRunnable));
    EXPECT_EQ(p.wait(10s), 2);
    close(taken);
    EXPECT_NE(p.err().find("init_tcpproxy_event failed[Address already in use] r=-1\r\n"), std::string::npos) << p.err();
    EXPECT_TRUE(std::regex_search(p.err(), std::regex(R"( ERROR \[vq_local_main_loop:[0-9]+\] CLEANUP::r=-10 error=)"))) << p.err();
}

TEST(VelboProcess, FailedStartExitsWithTwoAfterCleanup) {
    auto args = kRunnable;
    args[9] = "salsa20";
    args.insert(args.end(), {"-k", encode_velbo_key("k", "")});  // filler count 0 never decodes
    subprocess p(velbo(args));
    EXPECT_EQ(p.wait(10s), 2);
    EXPECT_NE(p.err().find(" ERROR [vq_local_main_loop:"), std::string::npos) << p.err();
    EXPECT_TRUE(std::regex_search(p.err(), std::regex(R"( ERROR \[vq_local_main_loop:[0-9]+\] CLEANUP::r=-4 error=)"))) << p.err();
}

TEST(VelboProcess, CiphersStartWithAGoodKey) {
    for (const char* method : {"salsa20", "xchacha20-ietf-poly1305"}) {
        auto args = kRunnable;
        args[9] = method;
        args.insert(args.end(), {"-k", encode_velbo_key("node secret")});
        subprocess p(velbo(args));
        ASSERT_TRUE(p.wait_until_catching({SIGINT, SIGTERM}, 10s)) << method << ": " << p.err();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(10s), 0) << method;
        EXPECT_EQ(p.err(), "") << method;
    }
}

TEST(VelboProcess, UnknownCipherFailsToStart) {
    auto args = kRunnable;
    args[9] = "rc4-md5";
    args.insert(args.end(), {"-k", encode_velbo_key("node secret")});
    subprocess p(velbo(args));
    EXPECT_EQ(p.wait(10s), 2);
    EXPECT_NE(p.err().find("invalid cipher name: rc4-md5"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("initialize ciphers[rc4-md5] failed!"), std::string::npos) << p.err();
    EXPECT_TRUE(std::regex_search(p.err(), std::regex(R"( ERROR \[vq_local_main_loop:[0-9]+\] CLEANUP::r=-5 error=)"))) << p.err();
}

TEST(VelboProcess, DaemonFlagOnlyWarns) {
    auto args = kRunnable;
    args.insert(args.end(), {"-d", "1"});
    subprocess p(velbo(args));
    ASSERT_TRUE(p.wait_until_catching({SIGINT, SIGTERM}, 10s));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_NE(p.err().find("daemon (-d) is not supported on this platform"), std::string::npos) << p.err();
}

}  // namespace
