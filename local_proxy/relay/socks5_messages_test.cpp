/*
 * Feeds the SOCKS5 parsers whole, shortened and overlong byte sequences and checks the status
 * together with the number of bytes consumed. Tables cover the greeting and the request, while the
 * user/password message is also tried at every shorter length. Consumed matters as much as status,
 * because a caller relies on it to find where the next message begins when a client sends several
 * at once.
 */
#include "relay/socks5_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The span borrows the vector, and parsed names and addresses point into it in turn, so a test
// that reads those bytes keeps the vector in a named variable.
std::span<const uint8_t> view(const bytes& b) { return {b.data(), b.size()}; }

// A greeting that is complete but offers nothing usable, even one with zero methods, is ok with
// method 0xFF and not invalid, which leaves the refusal to the caller.
TEST(Socks5Greeting, ChoosesTheFirstOfferedSupportedMethod) {
    struct Case {
        bytes in;
        parse_status status;
        size_t consumed;
        uint8_t method;
    } cases[] = {
        {{5}, parse_status::incomplete, 0, 0xFF},
        {{5, 2, 0}, parse_status::incomplete, 0, 0xFF},
        {{5, 1, 0}, parse_status::ok, 3, 0},
        {{5, 2, 0, 2}, parse_status::ok, 4, 0},  // method 0 listed first
        {{5, 1, 2}, parse_status::ok, 3, 2},
        {{5, 3, 1, 2, 0}, parse_status::ok, 5, 2},  // 1 skipped, 2 before 0
        {{5, 2, 1, 0x80}, parse_status::ok, 4, 0xFF},
        {{5, 0}, parse_status::ok, 2, 0xFF},
        {{5, 1, 0, 5, 1}, parse_status::ok, 3, 0},  // pipelined bytes stay
    };
    for (const auto& c : cases) {
        const socks5_greeting g = parse_socks5_greeting(view(c.in));
        EXPECT_EQ(g.status, c.status) << testing::PrintToString(c.in);
        EXPECT_EQ(g.consumed, c.consumed) << testing::PrintToString(c.in);
        // The method has a meaning only once the greeting is complete, so the value in the
        // incomplete rows is not compared.
        if (c.status == parse_status::ok) {
            EXPECT_EQ(g.method, c.method) << testing::PrintToString(c.in);
        }
    }
}

TEST(Socks5Auth, WaitsForTheWholeSubNegotiation) {
    // The message is 10 bytes long: version, length 5, alice, length 2 and pw. The trailing 0xAA
    // belongs to whatever comes next and must not be counted.
    const bytes full = {1, 5, 'a', 'l', 'i', 'c', 'e', 2, 'p', 'w', 0xAA};
    // Each proper prefix, the empty one included, has to ask for more bytes, so a cut inside
    // either length or either text is covered.
    for (size_t n = 0; n < 10; ++n)
        EXPECT_EQ(parse_socks5_auth(view(bytes(full.begin(), full.begin() + n))).status, parse_status::incomplete) << n;
    const socks5_auth a = parse_socks5_auth(view(full));
    ASSERT_EQ(a.status, parse_status::ok);
    EXPECT_EQ(a.consumed, 10u);
    EXPECT_EQ(a.user, "alice");

    EXPECT_EQ(parse_socks5_auth(view({5, 1, 'a', 0})).status, parse_status::invalid);  // version must be 1
    const socks5_auth empty = parse_socks5_auth(view({1, 0, 0}));
    EXPECT_EQ(empty.status, parse_status::ok);
    EXPECT_EQ(empty.user, "");

    // A length of 200 does not fit a signed char, so this catches a length byte read as negative.
    // The total is 2 + 200 + 1 + 3 = 206.
    bytes long_name = {1, 200};
    long_name.insert(long_name.end(), 200, 'n');
    long_name.insert(long_name.end(), {3, 'x', 'y', 'z'});
    const socks5_auth l = parse_socks5_auth(view(long_name));
    EXPECT_EQ(l.consumed, 206u);  // 200 + PLEN + 3
    EXPECT_EQ(l.user.size(), 200u);
}

// Unfinished and invalid requests both report 0 consumed, so only the status tells waiting from
// closing. The bind row stops after four bytes to show that the command is refused without waiting
// for an address, and it alone sets the unsupported flag, unlike a bad address type or an empty
// name.
TEST(Socks5Request, ReportsAWholeRequestOnly) {
    struct Case {
        const char* name;
        bytes in;
        parse_status status;
        size_t consumed;
        bool unsupported;
    } cases[] = {
        {"ipv4", {5, 1, 0, 1, 10, 0, 0, 1, 0x1F, 0x90}, parse_status::ok, 10, false},
        {"ipv4 short", {5, 1, 0, 1, 10, 0, 0, 1, 0x1F}, parse_status::incomplete, 0, false},
        {"ipv6", bytes{5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, parse_status::ok, 22,
         false},
        {"ipv6 short", bytes{5, 1, 0, 4, 0x20, 1, 0xd, 0xb8}, parse_status::incomplete, 0, false},
        {"name", {5, 1, 0, 3, 3, 'a', '.', 'b', 1, 0xBB}, parse_status::ok, 10, false},
        {"name length only", {5, 1, 0, 3}, parse_status::incomplete, 0, false},
        {"name short", {5, 1, 0, 3, 3, 'a', '.', 'b', 1}, parse_status::incomplete, 0, false},
        {"empty name", {5, 1, 0, 3, 0, 0, 80}, parse_status::invalid, 0, false},
        {"udp associate", {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, parse_status::ok, 10, false},
        {"bind", {5, 2, 0, 1}, parse_status::invalid, 0, true},
        {"bad atyp", {5, 1, 0, 2, 1, 2, 3, 4, 0, 80}, parse_status::invalid, 0, false},
        {"three bytes", {5, 1, 0}, parse_status::incomplete, 0, false},
        {"pipelined data", {5, 1, 0, 1, 1, 2, 3, 4, 0, 80, 'G', 'E', 'T'}, parse_status::ok, 10, false},
    };
    for (const auto& c : cases) {
        const socks5_request r = parse_socks5_request(view(c.in));
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.consumed, c.consumed) << c.name;
        EXPECT_EQ(r.unsupported_command, c.unsupported) << c.name;
    }
    // The address must be the 11 name bytes without the length byte before them, and 0x20 0xFB
    // must come out as 0x20 * 256 + 0xFB = 8443 in host order.
    const bytes name = {5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x20, 0xFB};
    const socks5_request r = parse_socks5_request(view(name));
    EXPECT_EQ(r.atyp, kSocks5AtypName);
    EXPECT_EQ(std::string(r.addr.begin(), r.addr.end()), "example.com");
    EXPECT_EQ(r.port, 8443);
}

}  // namespace
