/*
 * Checks the header that opens a proxied connection byte for byte, along with the user text that
 * goes into it and the client name remembered between connections. The header tests go through one
 * helper that builds into a deliberately small buffer and hands back the result code with a copy
 * of the bytes, so growth of the buffer is exercised along with the layout. The size tests sit
 * right at the 255-byte limit of the authentication block. The last test works on process-wide
 * state and therefore clears it before and after.
 */
#include "relay/server_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// On failure result is -1 and bytes stays empty, so a test has to check result before it indexes
// bytes.
struct built {
    int result;
    std::vector<uint8_t> bytes;
};

built build(const std::string& user, const std::string& password, const node_address& dest) {
    byte_buffer b;
    EXPECT_EQ(buffer_alloc(&b, 16, 0), 16);  // small, so the header must grow it
    const int r = build_server_header(user, password, dest, &b);
    built out{r, {}};
    // The header starts at idx rather than at the start of the allocation, and the bytes are
    // copied out before buffer_free releases them.
    if (r > 0) out.bytes.assign(b.data + b.idx, b.data + b.idx + b.len);
    buffer_free(&b);
    return out;
}

// The dollar sign appears only when there is a non-empty client name, even if the configured user
// is missing. In the last case 200 characters and the dollar sign leave 255 - 201 = 54 for the
// client name, so its 70 characters are cut at the end while the configured user stays whole.
TEST(ServerUserText, UserDollarClientUser) {
    struct Case {
        std::optional<std::string> user;
        std::optional<std::string_view> client;
        std::string want;
    } cases[] = {
        {"0123456789", "abcdef", "0123456789$abcdef"},
        {"node", std::nullopt, "node"},
        {std::nullopt, "curl", "$curl"},
        {std::nullopt, std::nullopt, ""},
        {"node", "", "node"},  // an empty name is no name
        {std::string(200, 'u'), std::string_view("0123456789012345678901234567890123456789012345678901234567890123456789"),
         std::string(200, 'u') + "$" + std::string("012345678901234567890123456789012345678901234567890123")},  // 255
    };
    for (const auto& c : cases) EXPECT_EQ(server_user_text(c.user, c.client), c.want);
}

// The expected bytes are written out by hand instead of being computed by the code under test.
// Ports are big-endian: 443 is 0x01 0xBB and 8443 is 0x20 0xFB.
TEST(ServerHeader, LayoutForEachAddressType) {
    const uint8_t v4[4] = {93, 184, 216, 34};
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 7;
    struct Case {
        const char* name;
        node_address dest;
        std::vector<uint8_t> address_part;  // ATYP, address, port
    } cases[] = {
        {"ipv4", node_address_ip(v4, 443), {1, 93, 184, 216, 34, 0x01, 0xBB}},
        {"name", node_address_name("a.io", 80), {3, 4, 'a', '.', 'i', 'o', 0, 80}},
        {"ipv6", node_address_ip(v6, 8443),
         {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0x20, 0xFB}},
    };
    for (const auto& c : cases) {
        const built b = build("0123456789$abcdef", "pass1234", c.dest);
        // The block length counts the whole block, marker and length byte included: 3 bytes up to
        // the user length, 17 of user, 1 password length and 8 of password make 29. The address
        // part that follows is not counted.
        std::vector<uint8_t> want = {0xFF, 29, 17};
        for (char ch : std::string("0123456789$abcdef")) want.push_back(static_cast<uint8_t>(ch));
        want.push_back(8);
        for (char ch : std::string("pass1234")) want.push_back(static_cast<uint8_t>(ch));
        want.insert(want.end(), c.address_part.begin(), c.address_part.end());
        EXPECT_EQ(b.result, static_cast<int>(want.size())) << c.name;
        EXPECT_EQ(b.bytes, want) << c.name;
    }
    // With user and password both empty the block shrinks to its four fixed bytes, which is the
    // smallest length it can carry.
    const built empty = build("", "", node_address_name("a", 1));
    EXPECT_EQ(empty.bytes, (std::vector<uint8_t>{0xFF, 4, 0, 0, 3, 1, 'a', 0, 1}));
}

TEST(ServerHeader, LongUserIsCutSoTheBlockFitsOneByte) {
    CaptureStderr();
    // 4 fixed bytes, 250 of user and 10 of password would make 264, more than the one length byte
    // can express. The user is cut to 255 - 4 - 10 = 241, which puts the password length at index
    // 3 + 241.
    const built b = build(std::string(250, 'u'), std::string(10, 'p'), node_address_name("x", 1));
    const std::string log = GetCapturedStderr();
    ASSERT_GT(b.result, 0);
    EXPECT_EQ(b.bytes[1], 255);  // total
    EXPECT_EQ(b.bytes[2], 241);  // user cut to 251 - 10
    EXPECT_EQ(b.bytes[3 + 241], 10);
    EXPECT_NE(log.find(" WARN  [server_recv_cb:"), std::string::npos) << log;
    EXPECT_NE(log.find("The size[255] of username[" + std::string(250, 'u') + "] is too large!\r\n"),
              std::string::npos)
        << log;

    CaptureStderr();
    EXPECT_GT(build(std::string(241, 'u'), std::string(10, 'p'), node_address_name("x", 1)).result, 0);
    EXPECT_EQ(GetCapturedStderr(), "");  // exactly 255: no warning

    // A password of 252 bytes needs 256 with the fixed bytes, so even an empty user would not fit.
    // At 251 the block is exactly 255 and the one-letter user is dropped whole.
    const built no_room = build("u", std::string(252, 'p'), node_address_name("x", 1));
    EXPECT_EQ(no_room.result, -1);
    const built just_room = build("u", std::string(251, 'p'), node_address_name("x", 1));
    ASSERT_GT(just_room.result, 0);
    EXPECT_EQ(just_room.bytes[2], 0);  // the user gives way to the password
}

TEST(LastClientUser, KeepsAtMost127BytesUntilCleared) {
    // The name is shared by the whole process, so the test can't assume it starts out unset.
    clear_last_client_user();
    EXPECT_FALSE(last_client_user());
    set_last_client_user(std::string(200, 'n'));
    ASSERT_TRUE(last_client_user());
    EXPECT_EQ(last_client_user()->size(), 127u);
    set_last_client_user("chrome.exe");
    EXPECT_EQ(*last_client_user(), "chrome.exe");
    clear_last_client_user();
    EXPECT_FALSE(last_client_user());
}

}  // namespace
