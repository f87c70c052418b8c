#include "commands/http/http_fetch.h"

#include <gtest/gtest.h>

namespace qmvacc {

namespace {

TEST(HttpFetch, RequestFieldsFollowTheHeaderRules) {
    const header_map header{{"Accept", "a"}, {"X-Ctl", std::string("a\x01" "b")}, {"X-Del", "a\x7f"},
                            {"X-High", "caf\xC3\xA9"}, {"X-Tab", "a\tb"}, {"bad:name", "v"}, {"accept", "b"},
                            {"X-Us", "a\x1f"}, {"X-Edges", " ~"}};
    const sys::http_fields expected{{"x-edges", " ~"}, {"x-high", "caf\xC3\xA9"}, {"x-tab", "a\tb"}, {"accept", "b"}};
    EXPECT_EQ(request_fields(header), expected);
    const sys::http_fields defaulted{{"x-a", ""}, {"accept", "*/*"}};
    EXPECT_EQ(request_fields({{"X-A", ""}}), defaulted);
}

TEST(HttpFetch, ResponseFieldsKeepThePrintableLastValue) {
    const sys::http_fields fields{{"Set-Cookie", "a"}, {"set-cookie", "b"}, {"X-Late", "ok"},
                                  {"x-late", "caf\xC3\xA9"}, {"X-Ctl", "a\x01"}, {"X-Tab", "a\tb"},
                                  {"X-Del", "a\x7f"}, {"X-Us", "a\x1f"}, {"X-Edges", " ~"}};
    const header_map expected{{"set-cookie", "b"}, {"x-edges", " ~"}, {"x-late", "ok"}, {"x-tab", "a\tb"}};
    EXPECT_EQ(response_header(fields), expected);
}

TEST(HttpFetch, ResponseNamesBecomeText) {
    struct name_case {
        std::string received;
        std::string given;
    };
    const name_case cases[] = {
        {"X-\xFF", "x-\xEF\xBF\xBD"},                          // a byte no UTF-8 text holds
        {"A\xC3", "a\xEF\xBF\xBD"},                              // a sequence cut short
        {"\xE2\x82Z", "\xEF\xBF\xBDz"},                            // cut short before another character
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate's bytes
        {"Caf\xC3\xA9", "caf\xC3\xA9"},                          // UTF-8 stays
    };
    for (const auto& c : cases) {
        const header_map expected{{c.given, "v"}};
        EXPECT_EQ(response_header({{c.received, "v"}}), expected) << testing::PrintToString(c.received);
        EXPECT_NO_THROW((void)to_json_text(to_json(HttpResponse{200, response_header({{c.received, "v"}}), "", ""})));
    }
}

TEST(HttpFetch, MethodsAreTokens) {
    for (const char* ok : {"GET", "get", "PROPFIND", "M-SEARCH", "x!#$%&'*+.^_`|~"}) EXPECT_TRUE(is_method_token(ok)) << ok;
    for (const char* bad : {"", "GE T", "GET\n", "G\"T", "G(T"}) EXPECT_FALSE(is_method_token(bad)) << bad;
}

}  // namespace

}  // namespace qmvacc
