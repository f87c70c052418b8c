/*
 * Checks the HTTP wrapping through plugins bound by name, so the function pointers in the plugin
 * record are exercised too. The fixture replaces the random source with a repeatable one and
 * forgets the drawn client version, which makes the whole header predictable byte for byte. Each
 * case uses a fresh obfs_state as a new connection and compares the bytes held, the return code
 * and the stage.
 */
#include "obfs/http_obfs.h"

#include <gtest/gtest.h>

#include <string>

#include "obfs_test_support.h"

namespace {

// Base64 of the 16 bytes 00 01 ... 0f that the repeatable source gives first.
constexpr const char* kFirstKey = "AAECAwQFBgcICQoLDA0ODw==";

obfs_plugin http_plugin(std::string host, uint16_t port, std::string method = "POST", std::string uri = "/") {
    // The optional is dereferenced unchecked because "http" is a name that bind_obfs_plugin knows.
    return *bind_obfs_plugin("http", std::move(host), std::move(uri), std::move(method), port);
}

// Spells the header out instead of using the code's format string, so a changed byte there makes
// the comparison fail.
std::string expected_header(const std::string& request_line, const std::string& host, const std::string& version,
                            size_t content_length) {
    return request_line + "\r\nHost: " + host + "\r\nUser-Agent: curl/" + version +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kFirstKey +
           "\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

class HttpObfs : public repeatable_randomness {
protected:
    // Also called by hand inside loops, so that each case starts from the first key and an undrawn
    // version.
    void SetUp() override {
        repeatable_randomness::SetUp();
        http_obfs_reset_version_for_testing();
    }
};

TEST_F(HttpObfs, FirstWriteCarriesTheExactHeaderLaterWritesPassUnchanged) {
    struct Case {
        const char* name;
        obfs_plugin plugin;
        std::string request_line, host;
    } cases[] = {
        {"port 80: host alone, defaults", http_plugin("cdn.example", 80), "POST / HTTP/1.1", "cdn.example"},
        {"other port: host:port", http_plugin("cdn.example", 8080, "GET", "/ws?x=1"), "GET /ws?x=1 HTTP/1.1",
         "cdn.example:8080"},
    };
    for (const auto& c : cases) {
        SetUp();
        rand_values = {98, 7};  // minor 98 mod 51 = 47, patch 7 mod 2 = 1
        obfs_state state;
        const std::string data(100, '\xc3');
        owned_text_buffer buf(data);
        // Returns the new total length, header plus 100 bytes of data, not the header's length
        // alone.
        const int rc = c.plugin.wrap_request(&buf.b, 2048, &state);
        const std::string expect = expected_header(c.request_line, c.host, "7.47.1", data.size()) + data;
        EXPECT_EQ(buf.held(), expect) << c.name;
        EXPECT_EQ(rc, static_cast<int>(expect.size())) << c.name;
        EXPECT_EQ(state.send_stage, 1) << c.name;

        owned_text_buffer later("second write");
        EXPECT_EQ(c.plugin.wrap_request(&later.b, 2048, &state), 0) << c.name;
        EXPECT_EQ(later.held(), "second write") << c.name;
    }
}

TEST_F(HttpObfs, VersionIsDrawnOncePerProcessAndADrawnZeroAgain) {
    const obfs_plugin p = http_plugin("h", 80);
    auto version_of_next_connection = [&] {
        obfs_state state;
        owned_text_buffer buf("x");
        EXPECT_GT(p.wrap_request(&buf.b, 2048, &state), 0);
        const std::string h = buf.held();
        const size_t at = h.find("curl/");
        // Takes the text after the five characters "curl/" up to the end of that line.
        return h.substr(at + 5, h.find('\r', at) - at - 5);
    };
    // The first connection draws 51 % 51 = 0 and 4 % 2 = 0 and sends 7.0.0. Both zeros count as
    // not drawn, so the second takes 20 and 3 % 2 = 1. The third draws nothing, which leaves 30
    // and 5 unused and the count at 4.
    rand_values = {51, 4, 20, 3, 30, 5};   // minor 0 and patch 0 are drawn first
    EXPECT_EQ(version_of_next_connection(), "7.0.0");
    EXPECT_EQ(version_of_next_connection(), "7.20.1");
    EXPECT_EQ(version_of_next_connection(), "7.20.1");  // kept; rand not asked again
    EXPECT_EQ(rand_calls, 4u);
}

TEST_F(HttpObfs, HeaderGoesInFrontOfDataHeldAtAnOffset) {
    // Forty bytes at offset 10 of a small buffer: the header does not fit in front of them, so the
    // buffer has to grow and the data has to move.
    owned_text_buffer buf(std::string(40, 'd'), 10, 64);
    obfs_state state;
    const int rc = http_plugin("h", 80).wrap_request(&buf.b, 2048, &state);
    ASSERT_GT(rc, 40);
    EXPECT_EQ(buf.b.idx, 0);
    EXPECT_GE(buf.b.capacity, 2048u);
    EXPECT_EQ(buf.held().substr(0, 16), "POST / HTTP/1.1\r");
    EXPECT_EQ(buf.held().substr(static_cast<size_t>(rc) - 40), std::string(40, 'd'));
    EXPECT_NE(buf.held().find("Content-Length: 40\r\n\r\n"), std::string::npos);
}

TEST_F(HttpObfs, FailedWrapSendsNothingUnwrapped) {
    struct Case {
        const char* name;
        obfs_plugin plugin;
        bool random_fails;
    } cases[] = {
        {"random source fails", http_plugin("h", 80), true},
        {"host field over 255", http_plugin(std::string(251, 'h'), 8388), false},
        {"header over 511", http_plugin("h", 80, "POST", std::string(400, 'u')), false},
    };
    for (const auto& c : cases) {
        SetUp();
        if (c.random_fails) fail_random_source();
        owned_text_buffer buf("ciphertext");
        obfs_state state;
        EXPECT_EQ(c.plugin.wrap_request(&buf.b, 2048, &state), kObfsError) << c.name;
        EXPECT_EQ(buf.held(), "ciphertext") << c.name;
        // The stage stays 0, so the failed attempt is not mistaken for a header already sent.
        EXPECT_EQ(state.send_stage, 0) << c.name;
    }
}

TEST_F(HttpObfs, NodeHeaderIsStrippedFromTheFirstReadOnly) {
    // The first case has a second blank line in its ciphertext, which must survive because only
    // the first one ends the header. The incomplete case lacks just the final LF.
    struct Case {
        const char* name;
        std::string first_read;
        int rc;
        std::string left;
        int stage;
    } cases[] = {
        {"upgrade answer then ciphertext",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x01\x02\r\n\r\n", 0,
         "\x01\x02\r\n\r\n", 1},
        {"exactly the header", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 0, "", 1},
        {"any status is discarded", "HTTP/1.1 400 Bad Request\r\n\r\nX", 0, "X", 1},
        {"bare blank line", "\r\n\r\nY", 0, "Y", 1},
        {"no blank line yet", "HTTP/1.1 101 Switching\r\n\r", kObfsMoreInput, "HTTP/1.1 101 Switching\r\n\r", 0},
        {"empty read", "", kObfsMoreInput, "", 0},
    };
    const obfs_plugin p = http_plugin("h", 80);
    for (const auto& c : cases) {
        // Held at offset 7, so the search and the cut must count from idx rather than from the
        // start of the storage.
        owned_text_buffer buf(c.first_read, 7);
        obfs_state state;
        EXPECT_EQ(p.unwrap_response(&buf.b, 2048, &state), c.rc) << c.name;
        EXPECT_EQ(buf.held(), c.left) << c.name;
        EXPECT_EQ(state.recv_stage, c.stage) << c.name;
        // Only a successful strip moves the rest to the front; an incomplete answer stays where it
        // was.
        if (c.rc == 0) {
            EXPECT_EQ(buf.b.idx, 0) << c.name;
        }
    }

    obfs_state state;
    // Set by hand to stand for a connection whose header is already gone: data that looks like
    // another header must pass as it is. A null state further down passes data in the same way.
    state.recv_stage = 1;
    owned_text_buffer later("HTTP/1.1 101\r\n\r\nZ");
    EXPECT_EQ(p.unwrap_response(&later.b, 2048, &state), 0);
    EXPECT_EQ(later.held(), "HTTP/1.1 101\r\n\r\nZ");
    EXPECT_EQ(p.unwrap_response(&later.b, 2048, nullptr), 0);
    EXPECT_EQ(later.held(), "HTTP/1.1 101\r\n\r\nZ");
}

}  // namespace
