/*
 * Tests the request parser, the credentials check and the command-line parser. Requests come from
 * node_request_bytes and are then cut short or altered in one byte, so a failure points at a
 * single rule of the format.
 */
#include "node_request.h"

#include <gtest/gtest.h>

#include "node_config.h"
#include "node_test_client.h"

namespace {

TEST(NodeRequest, EachAddressTypeIsReadOnlyOnceComplete) {
    struct Case {
        std::string host;
        int type;
        std::string text;
    } cases[] = {
        {"127.0.0.2", 1, "127.0.0.2"},
        {"::1", 4, "::1"},
        {"origin.test", 3, "origin.test"},
    };
    for (const auto& c : cases) {
        bytes wire = node_request_bytes("base$app", "pw", c.host, 8443);
        // The size is taken before "GET" is added, so comparing it with `used` shows that the
        // client's first data is not counted as part of the request.
        const size_t request_size = wire.size();
        wire.insert(wire.end(), {'G', 'E', 'T'});
        // Each shorter prefix, the empty one included, must ask for more instead of being called
        // malformed, since a connection may deliver the request in any split.
        for (size_t cut = 0; cut < request_size; ++cut) {
            node_request r;
            size_t used = 0;
            EXPECT_EQ(parse_node_request(std::span(wire).first(cut), r, used), parse_status::need_more) << cut;
        }
        node_request r;
        size_t used = 0;
        ASSERT_EQ(parse_node_request(wire, r, used), parse_status::complete) << c.host;
        EXPECT_EQ(used, request_size);
        EXPECT_EQ(r.user, "base$app");
        EXPECT_EQ(r.password, "pw");
        EXPECT_EQ(r.address_type, c.type);
        EXPECT_EQ(r.host, c.text);
        EXPECT_EQ(r.port, 8443);
    }
}

TEST(NodeRequest, MalformedBlocksAreRejected) {
    const bytes good = node_request_bytes("u", "p", "1.2.3.4", 80);
    // In `good` the total is at index 1 with the value 6, and the address type at index 6, after
    // two one-letter texts with their length bytes.
    auto changed = [&](size_t at, uint8_t value) {
        bytes b = good;
        b[at] = value;
        return b;
    };
    // Both texts are empty, so the total is 4 and the type is at index 4; the name length 0
    // follows, then port 80.
    const bytes empty_name = {0xFF, 0x04, 0x00, 0x00, 0x03, 0x00, 0x00, 0x50};
    struct Case {
        const char* name;
        bytes wire;
    } cases[] = {
        {"marker not 0xFF", changed(0, 0xFE)},
        {"total not user + password + 4", changed(1, 7)},
        {"address type 2", changed(6, 2)},
        {"empty name", empty_name},
    };
    for (const auto& c : cases) {
        node_request r;
        size_t used = 0;
        EXPECT_EQ(parse_node_request(c.wire, r, used), parse_status::malformed) << c.name;
    }
}

TEST(NodeRequest, CredentialsAcceptTheUserAloneOrWithAClientName) {
    const node_credentials check{"base", "pw"};
    // "base$" passes with an empty client name, "based" fails for want of the '$', and the
    // password is compared with case.
    struct Case {
        std::string user, password;
        bool accepted;
    } cases[] = {
        {"base", "pw", true},       {"base$app.exe", "pw", true}, {"base$", "pw", true},
        {"based", "pw", false},     {"base", "PW", false},        {"", "pw", false},
    };
    for (const auto& c : cases) {
        node_request r;
        r.user = c.user;
        r.password = c.password;
        EXPECT_EQ(check.accepts(r), c.accepted) << c.user << "/" << c.password;
    }
    node_request anyone;
    anyone.user = "x";
    EXPECT_TRUE(node_credentials{}.accepts(anyone));
}

TEST(NodeConfig, CommandLineIsCheckedWhole) {
    // `words` is a copy owned by the lambda, so the mutable pointers in argv stay valid during the
    // call. No program name is put in front.
    auto parse = [](std::vector<std::string> words, std::string* error) {
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        return parse_node_args(argv, error);
    };
    std::string error;
    // The brackets around the IPv6 address are expected to be stripped, and the mapped name to be
    // stored in lower case, which is how the server looks it up.
    const auto config = parse({"--listen", "[::1]:0", "--cipher", "salsa20", "--key", "k", "--obfs", "tls", "--user",
                               "u", "--password", "p", "--map", "Origin.Test=127.0.0.1", "--resolve"},
                              &error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->listen_host, "::1");
    EXPECT_EQ(config->cipher, cipher_kind::salsa20);
    EXPECT_EQ(config->obfs, obfs_kind::tls);
    EXPECT_EQ(config->credentials.user, "u");
    EXPECT_EQ(config->names.at("origin.test"), "127.0.0.1");
    EXPECT_TRUE(config->resolve);

    // The lists fail for different reasons: no --listen, a host name to listen on, a cipher
    // without its key, an unknown cipher, a mapping to something other than an IP, and an option
    // without its value.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--cipher", "none"},
             {"--listen", "localhost:1", "--cipher", "none"},
             {"--listen", "127.0.0.1:1", "--cipher", "salsa20"},
             {"--listen", "127.0.0.1:1", "--cipher", "rc4", "--key", "k"},
             {"--listen", "127.0.0.1:1", "--cipher", "none", "--map", "name=not-an-ip"},
             {"--listen", "127.0.0.1:1", "--cipher", "none", "--obfs"},
         }) {
        EXPECT_FALSE(parse(bad, &error)) << bad[0];
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
