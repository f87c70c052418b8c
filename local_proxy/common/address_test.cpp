/*
 * Checks the text parsers against fixed tables and against inet_pton, then get_sockaddr and the
 * small socket address readers on top of them. Most cases use literals; the names test also goes
 * through the system resolver, so it depends on the host knowing "localhost".
 */
#include "common/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace {

TEST(Address, Ipv4Text) {
    struct Case {
        const char* text;
        bool ok;
        uint8_t bytes[4];
    } cases[] = {
        {"1.2.3.4", true, {1, 2, 3, 4}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {".1.2.3", true, {0, 1, 2, 3}},  // an empty part before "." reads as 0
        {"1..2.3", true, {1, 0, 2, 3}},
        {"1.2.3", false, {}},
        {"1.2.3.256", false, {}},
        {"1.2.3.", false, {}},  // the last part needs a digit
        {"1.2.3.4.5", false, {}},
        {"1.2.3.4 ", false, {}},
        {"a.b.c.d", false, {}},
        {"", false, {}},
        {"99999999999.1.1.1", false, {}},
    };
    for (const auto& c : cases) {
        // Filled with 9 so that a part expected to be 0, as in ".1.2.3", passes only if the parser
        // really wrote it.
        uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(parse_ipv4_text(c.text, out), c.ok) << c.text;
        if (c.ok) { EXPECT_EQ(memcmp(out, c.bytes, 4), 0) << c.text; }
    }
}

// The expected result is not written down: each text goes to both parsers, which must agree on
// accepting it and, if they do, on all 16 bytes. The list mixes valid forms with near misses such
// as two gaps, nine groups, a five-digit group and a zone suffix.
TEST(Address, Ipv6TextAgreesWithInetPton) {
    // inet_pton is the reference for the RFC 4291 text forms.
    const char* texts[] = {
        "::1", "::", "fe80::1", "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8", "1::", "1:2:3:4:5:6:7::",
        "::2:3:4:5:6:7:8", "ABCD:ef01::9", "0:0:0:0:0:0:1.2.3.4", "1::2:3.4.5.6",
        "1::2::3", "12345::1", ":1::2", "1:", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8",
        ":::", "1:::2", "g::1", "1.2.3.4", "::1.2.3", "::1.2.3.4:5", "1:2:3:4:5:6:7:1.2.3.4", "",
        "1:2:3:4:5:6:1.2.3.4", "::ffff:1.2.3.256", "fe80::1%eth0",
    };
    for (const char* t : texts) {
        uint8_t ours[16]{}, ref[16]{};
        const bool ref_ok = inet_pton(AF_INET6, t, ref) == 1;
        EXPECT_EQ(parse_ipv6_text(t, ours), ref_ok) << t;
        if (ref_ok) { EXPECT_EQ(memcmp(ours, ref, 16), 0) << t; }
    }
}

TEST(Address, ClassifyIpText) {
    ip_bytes ip;
    EXPECT_EQ(classify_ip_text("10.0.0.1", &ip), 4);
    EXPECT_EQ(ip.b[0], 10);
    EXPECT_EQ(classify_ip_text("::1", &ip), 6);
    // "::1" puts its only nonzero byte last, so this also shows that the tail moved to the end.
    EXPECT_EQ(ip.b[15], 1);
    EXPECT_EQ(classify_ip_text("example.com", &ip), -1);
}

// The last argument 0 forbids a lookup, so success proves that the literal path alone filled the
// storage.
TEST(Address, GetSockaddrLiteralNeedsNoResolver) {
    sockaddr_storage ss;
    ASSERT_EQ(get_sockaddr("127.0.0.1", "11500", &ss, 0, 0), 0);
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(sin->sin_port, htons(11500));
    EXPECT_EQ(sin->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(sockaddr_len(reinterpret_cast<sockaddr*>(&ss)), 16u);
    EXPECT_EQ(sockaddr_port(reinterpret_cast<sockaddr*>(&ss)), 11500);

    // A null port is accepted for a literal and reads back as 0.
    ASSERT_EQ(get_sockaddr("::1", nullptr, &ss, 0, 0), 0);
    EXPECT_EQ(ss.ss_family, AF_INET6);
    EXPECT_EQ(sockaddr_len(reinterpret_cast<sockaddr*>(&ss)), 28u);
    EXPECT_EQ(sockaddr_port(reinterpret_cast<sockaddr*>(&ss)), 0);
}

TEST(Address, GetSockaddrNamesAndErrors) {
    sockaddr_storage ss;
    EXPECT_EQ(get_sockaddr("localhost", "80", &ss, 0, 0), -1);  // resolving not allowed
    EXPECT_EQ(get_sockaddr(nullptr, "80", &ss, 0, 1), -1);
    EXPECT_EQ(get_sockaddr("127.0.0.1", "80", nullptr, 0, 1), -1);
    // The ".invalid" top-level domain is reserved and never resolves, so the lookup has to fail.
    EXPECT_EQ(get_sockaddr("no-such-host.invalid", "80", &ss, 0, 1), -1);
    ASSERT_EQ(get_sockaddr("localhost", "80", &ss, 0, 1), 0);
    // IPv4 is preferred here, but a host may map the name to IPv6 only.
    EXPECT_TRUE(ss.ss_family == AF_INET || ss.ss_family == AF_INET6);
    EXPECT_EQ(sockaddr_port(reinterpret_cast<sockaddr*>(&ss)), 80);

    // A family that is neither IPv4 nor IPv6 reaches the final return of both readers.
    sockaddr_storage unix_addr{};
    unix_addr.ss_family = AF_UNIX;
    EXPECT_EQ(sockaddr_len(reinterpret_cast<sockaddr*>(&unix_addr)), 0u);
    EXPECT_EQ(sockaddr_port(reinterpret_cast<sockaddr*>(&unix_addr)), 0);
}

}  // namespace
