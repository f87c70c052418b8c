/*
 * Checks the IPv6 probe from text cleaning up to the whole command body, against local test
 * origins instead of the real echo services. `echo_answering` builds a URL whose reply body and
 * status the test chooses, and `run_body` runs `find_public_ipv6` with settings made for each
 * case. The limits are part of the cases: probes end before the overall wait where an answer or a
 * common failure is expected, and after it where a timeout is.
 */
#include "commands/probes/ipv6_probe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/command_test_support.h"
#include "testing/http_origin.h"

namespace qmvacc {

namespace {

using namespace std::chrono_literals;

TEST(Ipv6Probe, CleansTheEchoText) {
    const std::pair<const char*, const char*> cases[] = {
        {" [2001:db8::1]\n", "2001:db8::1"},
        {"[[2001:db8::1]]", "2001:db8::1"},
        {"2001:db8::2\r\nsecond line\n", "2001:db8::2"},
        {"\t2001:DB8:0000::0001 \r\n", "2001:DB8:0000::0001"},
        {"", ""},
    };
    for (const auto& [text, cleaned] : cases) EXPECT_EQ(clean_echo_text(text), cleaned) << text;
    // Accepted forms include the IPv4-mapped address and one written with all eight groups;
    // neither letter case nor zero compression matters.
    for (const char* text : {"2001:db8::1", "::1", "::ffff:192.0.2.1", "2001:DB8:0:0:0:0:0:1"}) EXPECT_TRUE(is_ipv6_text(text)) << text;
    // Each text breaks one rule: plain IPv4, a zone, a prefix length, brackets, no address at all,
    // nothing, and "::" used twice.
    for (const char* text : {"192.0.2.1", "fe80::1%eth0", "2001:db8::/32", "[::1]", "<html>", "", "2001:db8::1::2"}) {
        EXPECT_FALSE(is_ipv6_text(text)) << text;
    }
}

// An echo service answering `body` with `status`.
std::string echo_answering(const std::string& body, int status = 200) {
    // The body travels hex encoded, so line ends and characters such as "<" or "&" cannot upset
    // the query string.
    return testing::http_origin6("/respond?status=" + std::to_string(status) + "&body=" + testing::hex(body));
}

TEST(Ipv6Probe, TheFirstUsableAnswerWins) {
    // Nothing is expected to listen on loopback port 1, so this probe fails without an answer.
    const std::string refused = "http://[::1]:1/";
    const std::string v4 = echo_answering("192.0.2.7\n");
    const std::string page = echo_answering("<html>busy</html>", 503);
    struct probe_case {
        const char* name;
        std::vector<std::string> urls;
        const char* address;
    };
    // The usable answer stands at different positions among failing ones. "2001:0DB8::0001" must
    // come back in that spelling, which shows that the text is checked but not normalised.
    const probe_case cases[] = {
        {"brackets and line end", {echo_answering("[2001:db8::1]\n"), v4, v4, v4, v4}, "2001:db8::1"},
        {"first line", {v4, refused, echo_answering("2001:db8::2\r\n2001:db8::3\n"), page, v4}, "2001:db8::2"},
        {"written as answered", {page, page, page, page, echo_answering("2001:0DB8::0001")}, "2001:0DB8::0001"},
        {"error status with an address", {refused, refused, echo_answering("2001:db8::4", 500), refused, refused},
         "2001:db8::4"},
    };
    command_runtime runtime;
    for (const auto& c : cases) {
        // A probe may take 3 s and the command 5 s, so a slow failing probe still ends within the
        // overall wait.
        ipv6_probe_settings settings{c.urls, 3000ms, 5000ms, ""};
        const auto outcome = run_body(runtime, [&]() { return find_public_ipv6(runtime, settings); });
        ASSERT_TRUE(std::holds_alternative<json>(outcome)) << c.name << ": " << std::get<command_error>(outcome).text;
        EXPECT_EQ(std::get<json>(outcome), c.address) << c.name;
    }
}

TEST(Ipv6Probe, FailsWhenAllFailOrNoneAnswersInTime) {
    const std::string v4 = echo_answering("192.0.2.7");
    const std::string hang = testing::http_origin6("/hang?ms=3000");
    struct failing_case {
        std::vector<std::string> urls;
        const char* text;
    };
    // In the last case four probes fail at once but the fifth hangs, so one is still pending, the
    // channel stays open and the 800 ms wait decides. In the first case all five end, which closes
    // the channel.
    const failing_case cases[] = {
        {{v4, v4, "http://[::1]:1/", echo_answering("not an address", 404), v4}, "所有 IPv6 探测均失败"},
        {{hang, hang, hang, hang, hang}, "IPv6 探测超时"},
        {{v4, v4, v4, v4, hang}, "IPv6 探测超时"},
    };
    command_runtime runtime;
    for (const auto& c : cases) {
        // The overall wait ends before the hanging probes' own limit.
        ipv6_probe_settings settings{c.urls, 2500ms, 800ms, ""};
        const auto outcome = run_body(runtime, [&]() { return find_public_ipv6(runtime, settings); });
        ASSERT_TRUE(std::holds_alternative<command_error>(outcome)) << std::get<json>(outcome).dump();
        EXPECT_EQ(std::get<command_error>(outcome).text, c.text);
    }
}

#ifndef _WIN32  // WinHTTP trusts the system store alone
TEST(Ipv6Probe, HttpsEchoServicesAreCheckedAgainstTheRoots) {
    command_runtime runtime;
    const std::string https = testing::https_origin("/respond?body=" + testing::hex("2001:db8::5"));
    // The test origin's certificate comes from its own authority, so the fetch succeeds only with
    // that root passed in the settings.
    ipv6_probe_settings settings{{https, https, https, https, https}, 3000ms, 5000ms, testing::origin_ca_pem()};
    const auto outcome = run_body(runtime, [&]() { return find_public_ipv6(runtime, settings); });
    ASSERT_TRUE(std::holds_alternative<json>(outcome)) << std::get<command_error>(outcome).text;
    EXPECT_EQ(std::get<json>(outcome), "2001:db8::5");
}
#endif

TEST(Ipv6Probe, TheBuildHasFiveEchoServices) {
    const auto settings = default_ipv6_probe_settings();
    EXPECT_EQ(settings.urls.size(), 5u);
    EXPECT_EQ(settings.probe_limit, 4s);
    EXPECT_EQ(settings.overall_wait, 6s);
}

}  // namespace

}  // namespace qmvacc
