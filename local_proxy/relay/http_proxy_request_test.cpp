#include "relay/http_proxy_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpHostPort, SplitsNamesAndBracketedIpv6) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"example.com", true, "example.com", 80},
        {"example.com:8443", true, "example.com", 8443},
        {"[::1]", true, "::1", 80},
        {"[::1]:8080", true, "::1", 8080},
        {"[2001:db8::7]:443", true, "2001:db8::7", 443},
        {"2001:db8::7", true, "2001:db8::7", 80},  // unbracketed IPv6 without port
        {"10.0.0.1:0", false, "", 0},
        {"a:65536", false, "", 0},
        {"a:", false, "", 0},
        {"a:8x", false, "", 0},
        {":80", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]x", false, "", 0},
        {"[::1]:", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string_view host;
        uint16_t port = 0;
        EXPECT_EQ(split_host_port(c.text, 80, &host, &port), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

// A head for host "a" of exactly `size` bytes, its request line padded.
std::string padded_head(size_t size) {
    const std::string rest = " HTTP/1.1\r\nHost: a\r\n\r\n";
    return "GET /" + std::string(size - 5 - rest.size(), 'p') + rest;
}

TEST(HttpRequestHead, FindsTheHostLineAtALineStartInAnyCase) {
    const std::string longest_host(kHttpMaxHost, 'h');
    struct Case {
        const char* name;
        std::string in;
        parse_status status;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"connect", "CONNECT a.example:8443 HTTP/1.1\r\nHost: a.example:8443\r\n\r\n", parse_status::ok, "a.example",
         8443},
        {"connect default port", "CONNECT a.example HTTP/1.1\r\nHost: a.example\r\n\r\n", parse_status::ok, "a.example",
         443},
        {"get default port", "GET http://b.example/ HTTP/1.1\r\nhost:b.example\r\n\r\n", parse_status::ok,
         "b.example", 80},
        {"upper case", "GET / HTTP/1.1\r\nHOST:   c.example:81 \r\n\r\n", parse_status::ok, "c.example", 81},
        {"ipv6", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", parse_status::ok, "::1", 8080},
        {"not at line start", "GET / HTTP/1.1\r\nX-Host: d.example\r\nHost: e.example\r\n\r\n", parse_status::ok,
         "e.example", 80},
        {"only inside a value", "GET / HTTP/1.1\r\nX-Forward: Host: d.example\r\n\r\n", parse_status::invalid, "", 0},
        {"request line is no header", "Host: x.example\r\nA: b\r\n\r\n", parse_status::invalid, "", 0},
        {"no blank line yet", "GET / HTTP/1.1\r\nHost: e.example\r\n", parse_status::incomplete, "", 0},
        {"no host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", parse_status::invalid, "", 0},
        {"empty host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", parse_status::invalid, "", 0},
        {"host too long", "GET / HTTP/1.1\r\nHost: " + std::string(256, 'h') + "\r\n\r\n", parse_status::invalid, "",
         0},
        {"longest host", "GET / HTTP/1.1\r\nHost: " + longest_host + "\r\n\r\n", parse_status::ok,
         longest_host.c_str(), 80},
        {"a longer name that starts with Host", "GET / HTTP/1.1\r\nHost-Alias: d.example\r\nHost: e.example\r\n\r\n",
         parse_status::ok, "e.example", 80},
        {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", parse_status::invalid, "", 0},
        {"unframed coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", parse_status::invalid, "",
         0},
        {"head of the longest length", padded_head(kHttpMaxHead), parse_status::ok, "a", 80},
        {"head one byte longer", padded_head(kHttpMaxHead + 1), parse_status::invalid, "", 0},
        {"unfinished, one byte short of the limit", padded_head(kHttpMaxHead + 3).substr(0, kHttpMaxHead - 1),
         parse_status::incomplete, "", 0},
        {"unfinished at the limit", padded_head(kHttpMaxHead + 3).substr(0, kHttpMaxHead), parse_status::invalid, "",
         0},
    };
    for (const auto& c : cases) {
        const http_request_head h = parse_http_request_head(c.in);
        EXPECT_EQ(h.status, c.status) << c.name;
        if (c.status != parse_status::ok) continue;
        EXPECT_EQ(h.host, c.host) << c.name;
        EXPECT_EQ(h.port, c.port) << c.name;
        EXPECT_EQ(h.head_len, c.in.size()) << c.name;
    }
}

TEST(HttpRequestHead, NeverReadsPastTheBytesGiven) {
    // The head is cut from a larger block; the bytes after it are not part of the view.
    const std::string block = "GET / HTTP/1.1\r\nHost: a.example\r\n\r\nHost: b.example\r\n\r\n";
    const http_request_head h = parse_http_request_head(std::string_view(block).substr(0, 20));
    EXPECT_EQ(h.status, parse_status::incomplete);
    const http_request_head whole = parse_http_request_head(block);
    EXPECT_EQ(whole.host, "a.example");
    EXPECT_EQ(whole.head_len, 35u);
}

TEST(HttpRequestHead, BodyFraming) {
    const http_request_head cl = parse_http_request_head("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n");
    EXPECT_EQ(cl.content_length, 12u);
    EXPECT_FALSE(cl.chunked);
    const http_request_head te = parse_http_request_head(
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 3\r\n\r\n");
    EXPECT_TRUE(te.chunked);  // chunked decides the end, not the length
    const http_request_head up = parse_http_request_head("GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_TRUE(up.upgrade);
    // The longest length taken is 2^63 - 1; a twenty-digit one would wrap around.
    for (const auto& [length, ok] : {std::pair{"9223372036854775807", true}, std::pair{"9223372036854775808", false},
                                     std::pair{"18446744073709551617", false}}) {
        const http_request_head h =
            parse_http_request_head("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::string(length) + "\r\n\r\n");
        EXPECT_EQ(h.status, ok ? parse_status::ok : parse_status::invalid) << length;
    }
}

// Feeds `parts` one after the other as the relay does: a held part comes
// back in front of the next one. Returns everything let out, or "CLOSED".
std::string follow(http_request_follower& f, std::initializer_list<std::string> parts) {
    std::string out, held;
    for (const std::string& p : parts) {
        const std::string bytes = held + p;
        size_t safe = 0;
        const auto v = f.scan(bytes, &safe);
        out += bytes.substr(0, safe);
        held.clear();
        if (v == http_request_follower::verdict::hold) held = bytes.substr(safe);
        else if (v != http_request_follower::verdict::forward) return out + "CLOSED";
    }
    return out + (held.empty() ? "" : "[held:" + held + "]");
}

TEST(HttpRequestFollower, LaterRequestsForAnotherHostNeverGoOut) {
    const std::string a1 = "GET /1 HTTP/1.1\r\nHost: a.example\r\n\r\n";
    const std::string a2 = "POST /2 HTTP/1.1\r\nhost: A.EXAMPLE:80\r\nContent-Length: 5\r\n\r\nhello";
    const std::string b = "GET / HTTP/1.1\r\nHost: b.example\r\n\r\n";
    const std::string a_other_port = "GET / HTTP/1.1\r\nHost: a.example:8080\r\n\r\n";
    const std::string connect_a = "CONNECT a.example:80 HTTP/1.1\r\nHost: a.example:80\r\n\r\n";
    struct Case {
        const char* name;
        std::initializer_list<std::string> parts;
        std::string want;
    } cases[] = {
        {"same host twice in one read", {a1 + a2}, a1 + a2},
        {"same host, split inside the second head", {a1 + a2.substr(0, 10), a2.substr(10)}, a1 + a2},
        {"other host in the same read", {a1 + b}, a1 + "CLOSED"},
        {"other host split over reads", {a1 + b.substr(0, 20), b.substr(20)}, a1 + "CLOSED"},
        {"other port", {a1, a_other_port}, a1 + "CLOSED"},
        {"body that looks like a head", {"POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: " +
                                             std::to_string(b.size()) + "\r\n\r\n" + b},
         "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b},
        {"body and the next request in one write", {a2 + b}, a2 + "CLOSED"},
        {"a later CONNECT to the same host tunnels", {a1 + connect_a + "\x16\x03 Host: b.example\r\n\r\n"},
         a1 + connect_a + "\x16\x03 Host: b.example\r\n\r\n"},
        {"incomplete second head waits", {a1 + "GET / HT"}, a1 + "[held:GET / HT]"},
        {"garbage after a request", {a1 + "\x16\x03\x01 not http\r\n\r\n"}, a1 + "CLOSED"},
    };
    for (const auto& c : cases) {
        http_request_follower f("a.example", 80);
        EXPECT_EQ(follow(f, c.parts), c.want) << c.name;
    }
}

TEST(HttpRequestFollower, ChunkedBodiesSplitAnywhere) {
    const std::string head = "POST /up HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "5;ext=1\r\nhello\r\n1A\r\n" + std::string(26, 'z') + "\r\n0\r\nTrailer: x\r\n\r\n";
    const std::string next_same = "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n";
    const std::string next_other = "GET / HTTP/1.1\r\nHost: b.example\r\n\r\n";
    const std::string all = head + body + next_same;
    for (size_t cut = 1; cut < all.size(); ++cut) {
        http_request_follower f("a.example", 80);
        EXPECT_EQ(follow(f, {all.substr(0, cut), all.substr(cut)}), all) << cut;
    }
    http_request_follower f("a.example", 80);
    EXPECT_EQ(follow(f, {head + body + next_other}), head + body + "CLOSED");
    // A size of 15 hex digits is the longest taken.
    http_request_follower longest("a.example", 80);
    EXPECT_EQ(follow(longest, {head + "000000000000001\r\nx\r\n0\r\n\r\n" + next_same}),
              head + "000000000000001\r\nx\r\n0\r\n\r\n" + next_same);
    // Framing that cannot be followed ends the connection where it breaks.
    for (const std::string bad : {"zz\r\n", "0000000000000001\r\n", "5;a\nb", "5\rX", "5\r\nhelloX",
                                  "5\r\nhello\rX", "0\r\n\nX", "0\r\nTrailer\nX", "0\r\nT: x\rX", "0\r\n\rX"}) {
        http_request_follower framing("a.example", 80);
        const std::string sent = follow(framing, {head + bad});
        EXPECT_TRUE(sent.ends_with("CLOSED")) << testing::PrintToString(bad) << " " << sent;
    }
}

TEST(HttpRequestFollower, AnUpgradedConnectionIsNoLongerHttp) {
    const std::string up = "GET /ws HTTP/1.1\r\nHost: a.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    http_request_follower f("a.example", 80);
    EXPECT_EQ(follow(f, {up, "\x81\x05hello", "Host: b.example\r\n\r\n"}),
              up + "\x81\x05hello" + "Host: b.example\r\n\r\n");
}

}  // namespace
