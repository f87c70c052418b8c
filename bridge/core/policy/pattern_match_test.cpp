#include "policy/pattern_match.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/platform.h"
#include "testing/address_text.h"

namespace vqb {
namespace {

struct process_case {
    const char* list;
    const char* path;
    bool expected;
};

TEST(PatternMatch, ProcessLists) {
    const char* chrome = "C:\\Program Files\\Google\\chrome.exe";
    const process_case cases[] = {
        {"chrome.exe", chrome, true},
        {"CHROME.EXE", chrome, true},  // names compare without regard to case
        {"chrome", chrome, false},     // the whole name, not a part
        {"a.exe, chrome.exe", chrome, true},
        {"a.exe;\tchrome.exe\t", chrome, true},
        {" , ;", chrome, false},
        {"\"chrome.exe\"", chrome, true},  // quotes are dropped
        {" \"chrome.exe\" , x.exe", chrome, true},
        {"\"chrome.exe", chrome, true},
        {"chrome*", chrome, true},  // glob against the file name
        {"*.EXE", chrome, true},
        {"chr?me.exe", chrome, false},  // "*" is the only wildcard
        {"C:\\Program Files\\*\\chrome.exe", chrome, true},  // a folder: the full path
        {"c:\\program files\\google\\chrome.exe", chrome, true},
        {"Google\\chrome.exe", chrome, false},  // a folder item must equal the whole path
        {"C:\\Apps\\*.exe", "C:\\Apps\\tool.exe", true},
        {"C:\\Apps\\*.exe", "D:\\Apps\\tool.exe", false},
        {"*", chrome, true},
        {"", chrome, true},
        {nullptr, chrome, true},
        {"x.exe;*", chrome, true},
        {"ANY", chrome, false},  // an ordinary name here
        {"firefox", "/usr/lib/firefox/firefox", true},
        {"/usr/lib/*/firefox", "/usr/lib/firefox/firefox", true},
        {"System", "System", true},
    };
    for (const process_case& c : cases)
        EXPECT_EQ(match_process_list(c.list, c.path), c.expected) << (c.list ? c.list : "(none)") << " / " << c.path;
}

TEST(PatternMatch, Globs) {
    EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("a*", "a"));
    EXPECT_TRUE(glob_match("**a", "A"));
    EXPECT_TRUE(glob_match("*ab", "aab"));  // a failed start of the run is retried one further
    EXPECT_FALSE(glob_match("a*c", "ab"));
    EXPECT_FALSE(glob_match("abc", "abcd"));
    EXPECT_FALSE(glob_match("*a*a*a*a*a*a*b", std::string(200, 'a')));  // stays linear
}

struct address_case {
    const char* item;
    const char* address;
    bool expected;
};

TEST(PatternMatch, Ipv4Items) {
    const address_case cases[] = {
        {"*", "8.8.8.8", true},
        {"1.2.3.4", "1.2.3.4", true},
        {"1.2.3.4", "1.2.3.5", false},
        {"10.*.*.*", "10.9.8.7", true},
        {"10.*.*.*", "11.9.8.7", false},
        {"10.0.0.0/8", "10.0.0.0", true},  // no prefix notation: the last part reads as 0
        {"10.0.0.0/8", "10.1.2.3", false},
        {"192.168.1.10-192.168.1.20", "192.168.1.10", true},
        {"192.168.1.10-192.168.1.20", "192.168.1.20", true},
        {"192.168.1.10-192.168.1.20", "192.168.1.21", false},
        {"9.255.255.255-10.0.0.1", "10.0.0.0", true},  // ranges compare whole numbers
        {"10.0.0.1 - 10.0.0.9", "10.0.0.5", true},
        {"1.2.3.4-1.2.3", "1.2.3.4", false},
        {"1.2.3", "1.2.3.0", false},
        {"1.2.3.4.5", "1.2.3.4", true},  // parts after the fourth are ignored
        {"1.2.3.x", "1.2.3.0", true},    // a part without digits reads as 0
        {"1.2.3.256", "1.2.3.0", false},
    };
    for (const address_case& c : cases)
        EXPECT_EQ(match_ipv4_pattern(c.item, ipv4_of(c.address)), c.expected) << c.item << " / " << c.address;
    const std::string long_start = std::string(60, ' ') + "1.2.3.4-1.2.3.9";
    EXPECT_FALSE(match_ipv4_pattern(long_start, ipv4_of("1.2.3.5")));
}

TEST(PatternMatch, Ipv6Items) {
    const address_case cases[] = {
        {"*", "::1", true},
        {"1.2.3.4", "::1.2.3.4", false},  // no ":" is no IPv6 item
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"2001:db8::/32", "2001:db8:1::1", true},
        {"2001:db8::/32", "2001:db9::", false},
        {"2001:db8::/33", "2001:db8:7fff::", true},
        {"2001:db8::/33", "2001:db8:8000::", false},
        {"2001:db8::/0", "fe80::1", true},
        {"2001:db8::/129", "2001:db8::", false},
        {"2001:db8::/x", "2001:db8::", false},
        {"2001:db8::1-2001:db8::ff", "2001:db8::80", true},
        {"2001:db8::1-2001:db8::ff", "2001:db8::100", false},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4", true},
        {"2001:db8::zz", "2001:db8::", false},
    };
    for (const address_case& c : cases) {
        uint8_t a[16];
        ASSERT_TRUE(parse_ipv6_text(c.address, a)) << c.address;
        EXPECT_EQ(match_ipv6_pattern(c.item, a), c.expected) << c.item << " / " << c.address;
    }
}

TEST(PatternMatch, Ports) {
    struct {
        const char* item;
        uint16_t port;
        bool expected;
    } const cases[] = {
        {"*", 1, true},        {"80", 80, true},       {"80", 81, false},       {"8000-8100", 8000, true},
        {"8000-8100", 8100, true}, {"8000-8100", 7999, false}, {"8000-8100", 8101, false}, {"abc", 0, false},
        {"65616", 80, false},  // no wrap-around
    };
    for (const auto& c : cases) EXPECT_EQ(match_port_pattern(c.item, c.port), c.expected) << c.item << " / " << c.port;
}

TEST(PatternMatch, ListsSplitAtTheirOwnSeparators) {
    const auto hosts = [](const char* list, const char* address) {
        const uint32_t a = ipv4_of(address);
        return for_each_list_item(list, ";", [&](std::string_view item) { return match_ipv4_pattern(item, a); });
    };
    EXPECT_TRUE(hosts("1.2.3.4;5.6.7.8", "1.2.3.4"));
    EXPECT_TRUE(hosts("1.2.3.4;5.6.7.8", "5.6.7.8"));
    EXPECT_FALSE(hosts("1.2.3.4,5.6.7.8", "5.6.7.8"));  // "," does not separate addresses
    EXPECT_TRUE(hosts("10.*.*.* ; 192.168.*.*", "10.1.2.3"));  // blanks around items do not count
    EXPECT_TRUE(hosts(nullptr, "1.1.1.1"));
    EXPECT_TRUE(hosts("", "1.1.1.1"));
    EXPECT_FALSE(hosts(" ; ;", "1.1.1.1"));

    const auto ports = [](const char* list, uint16_t port) {
        return for_each_list_item(list, ",;", [&](std::string_view item) { return match_port_pattern(item, port); });
    };
    for (uint16_t p : {80, 443, 8000, 8100}) EXPECT_TRUE(ports("80,443;8000-8100", p)) << p;
    for (uint16_t p : {81, 7999, 8101}) EXPECT_FALSE(ports("80,443;8000-8100", p)) << p;
}

TEST(PatternMatch, FileNameOfAPath) {
    EXPECT_EQ(path_file_name("C:\\a\\b.exe"), "b.exe");
    EXPECT_EQ(path_file_name("/usr/bin/curl"), "curl");
    EXPECT_EQ(path_file_name("System"), "System");
}

TEST(PatternMatch, DottedAddresses) {
    uint32_t a = 0;
    EXPECT_TRUE(parse_dotted_ipv4("192.168.0.1", a));
    const uint8_t expected[4] = {192, 168, 0, 1};
    EXPECT_EQ(std::memcmp(&a, expected, 4), 0);
    for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.", "a.b.c.d", "1..2.3", " 1.2.3.4", "1.2.3.4x"})
        EXPECT_FALSE(parse_dotted_ipv4(bad, a)) << bad;
}

}  // namespace
}  // namespace vqb
