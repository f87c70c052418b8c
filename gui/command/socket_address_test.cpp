#include "command/socket_address.h"

#include <gtest/gtest.h>

namespace qmvacc {

namespace {

TEST(SocketAddress, NumericFormsOnly) {
    struct address_case {
        const char* text;
        const char* address;  // null: rejected
        unsigned short port;
    };
    const address_case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"255.255.255.255:65535", "255.255.255.255", 65535},
        {"[::1]:53", "::1", 53},
        {"[2001:db8::8]:443", "2001:db8::8", 443},
        {"localhost:80", nullptr, 0},
        {"relay.example.com:9000", nullptr, 0},
        {"1.2.3:80", nullptr, 0},
        {"1.2.3.4.5:80", nullptr, 0},
        {"01.2.3.4:80", nullptr, 0},
        {"256.1.1.1:80", nullptr, 0},
        {"1.2.3.4:65536", nullptr, 0},
        {"1.2.3.4:+80", nullptr, 0},
        {"1.2.3.4:", nullptr, 0},
        {"1.2.3.4", nullptr, 0},
        {" 1.2.3.4:80", nullptr, 0},
        {"::1:53", nullptr, 0},
        {"[::1]", nullptr, 0},
        {"[1.2.3.4]:80", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_socket_address(c.text);
        if (!c.address) {
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->address().to_string(), c.address) << c.text;
        EXPECT_EQ(parsed->port(), c.port) << c.text;
    }
}

}  // namespace

}  // namespace qmvacc
