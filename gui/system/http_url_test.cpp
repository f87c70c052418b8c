/*
 * Checks URL parsing and redirect resolution with tables of literal cases. Accepted URLs are
 * compared part by part, refused ones by cause and by whether they were absolute, and locations
 * against one shared base that parse_http_url itself produces.
 */
#include "system/http_url.h"

#include <gtest/gtest.h>

namespace sys {

namespace {

TEST(HttpUrl, ParsesAbsoluteHttpUrls) {
    struct parsed {
        const char* text;
        bool https;
        const char* host;
        std::uint16_t port;
        const char* path;
        // The expected text member: the input minus its fragment, with the letter case kept.
        const char* kept;
    };
    // The rows include user information before the host, a query without a path and 65535, the
    // highest port allowed.
    const parsed cases[] = {
        {"http://example.com", false, "example.com", 80, "/", "http://example.com"},
        {"HTTPS://Example.com:8443/a/b?c=d#frag", true, "Example.com", 8443, "/a/b?c=d", "HTTPS://Example.com:8443/a/b?c=d"},
        {"http://[::1]:9000/ip", false, "::1", 9000, "/ip", "http://[::1]:9000/ip"},
        {"https://user:pw@host?q", true, "host", 443, "/?q", "https://user:pw@host?q"},
        {"http://host:65535/", false, "host", 65535, "/", "http://host:65535/"},
    };
    for (const auto& c : cases) {
        const auto result = parse_http_url(c.text);
        // The message reads the error alternative, which would throw on a success, but it is
        // evaluated only when the assertion fails. A failure ends the test before the std::get
        // below.
        ASSERT_TRUE(std::holds_alternative<http_url>(result)) << c.text << ": " << std::get<http_url_error>(result).cause;
        const auto& url = std::get<http_url>(result);
        EXPECT_EQ(url.https, c.https) << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.path_and_query, c.path) << c.text;
        EXPECT_EQ(url.text, c.kept) << c.text;
    }
}

TEST(HttpUrl, RejectsWhatNoRequestCanBeMadeOf) {
    struct rejected {
        const char* text;
        const char* cause;
        // False only for texts without a scheme; a bad host or port still counts as absolute.
        bool absolute;
    };
    // 65536 is the first port out of range and still fits the parser's unsigned value, so it tests
    // the explicit limit. "http:example.com" has a scheme but no "//", hence the empty host.
    const rejected cases[] = {
        {"example.com/path", "relative URL without a base", false},
        {"", "relative URL without a base", false},
        {"/path", "relative URL without a base", false},
        {"ftp://example.com", "URL scheme is not allowed", true},
        {"http://", "empty host", true},
        {"http:example.com", "empty host", true},
        {"http://host:99999/", "invalid port number", true},
        {"http://host:65536/", "invalid port number", true},
        {"http://host:8x/", "invalid port number", true},
        {"http://[::1/", "invalid IPv6 address", true},
    };
    for (const auto& c : cases) {
        const auto result = parse_http_url(c.text);
        ASSERT_TRUE(std::holds_alternative<http_url_error>(result)) << c.text;
        EXPECT_EQ(std::get<http_url_error>(result).cause, c.cause) << c.text;
        EXPECT_EQ(std::get<http_url_error>(result).absolute, c.absolute) << c.text;
    }
}

TEST(HttpUrl, ResolvesRedirectLocations) {
    // The port is not the default and the query is not empty, so losing the one or keeping the
    // other shows up in the results.
    const auto base = std::get<http_url>(parse_http_url("https://a.example:444/dir/page?x=1"));
    struct resolved {
        const char* location;
        const char* url;
    };
    // "?y=2" keeps "/dir/page" and replaces "x=1", while "other" replaces "page" as well.
    const resolved cases[] = {
        {"http://b.example/z", "http://b.example/z"},
        {"//c.example/y", "https://c.example/y"},
        {"/root?q", "https://a.example:444/root?q"},
        {"?y=2", "https://a.example:444/dir/page?y=2"},
        {"other", "https://a.example:444/dir/other"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_reference(base, c.location), c.url) << c.location;
}

}  // namespace

}  // namespace sys
