#include "commands/http/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <vector>

#include "testing/command_test_support.h"
#include "testing/http_origin.h"

namespace qmvacc {

namespace {

using namespace std::chrono_literals;
using testing::hex;
using testing::http_origin;
using testing::https_origin;

http_client_settings quick_settings() {
    http_client_settings settings;
    settings.total_limit = 1500ms;
    return settings;
}

command_outcome send(command_runtime& runtime, HttpRequest request, http_client_settings settings = quick_settings()) {
    return run_body(runtime, [&]() { return perform_http_request(runtime, request, settings); });
}

HttpResponse response_of(const command_outcome& outcome) {
    if (const auto* error = std::get_if<command_error>(&outcome)) {
        ADD_FAILURE() << "error: " << error->text;
        return {};
    }
    return read_http_response(std::get<json>(outcome));
}

std::string error_of(const command_outcome& outcome) {
    if (const auto* error = std::get_if<command_error>(&outcome)) return error->text;
    ADD_FAILURE() << "answered: " << std::get<json>(outcome).dump();
    return {};
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The field lines of an echoed request, lower-cased.
std::vector<std::string> field_lines(const std::string& raw) {
    std::vector<std::string> lines;
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        const std::size_t end = head.find("\r\n", start + 2);
        lines.push_back(lower(head.substr(start + 2, end == std::string::npos ? end : end - start - 2)));
        start = end;
    }
    return lines;
}

std::size_t count_fields(const std::vector<std::string>& lines, const std::string& name) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(name + ":"); });
}

TEST(SendHttpRequest, TheUsualGetSendsItsBodyAndNothingOfItsOwn) {
    command_runtime runtime;
    const auto response = response_of(send(runtime, {http_origin("/echo"), "GET", {{"X-Token", "abc"}}, "{}"}));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.error, "");
    EXPECT_TRUE(response.body.starts_with("GET /echo HTTP/1.1\r\n")) << response.body;
    EXPECT_TRUE(response.body.ends_with("\r\n\r\n{}")) << response.body;
    const auto lines = field_lines(response.body);
    EXPECT_EQ(count_fields(lines, "content-length"), 1u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "content-length: 2"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "accept: */*"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "x-token: abc"), lines.end());
    EXPECT_EQ(count_fields(lines, "content-type"), 0u);
    EXPECT_EQ(count_fields(lines, "user-agent"), 0u);
}

TEST(SendHttpRequest, BadFieldsAreLeftOutAndOneAcceptIsSent) {
    command_runtime runtime;
    const header_map header{{"X-Split", "a\nb"}, {"Accept", "text/html"}, {"accept", "application/json"},
                            {"bad name", "v"}, {"X-Kept", "ok"}};
    const auto response = response_of(send(runtime, {http_origin("/echo"), "POST", header, ""}));
    EXPECT_EQ(response.status, 200);
    const auto lines = field_lines(response.body);
    EXPECT_EQ(count_fields(lines, "x-split"), 0u);
    EXPECT_EQ(count_fields(lines, "bad name"), 0u);
    EXPECT_EQ(count_fields(lines, "accept"), 1u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "accept: application/json"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "x-kept: ok"), lines.end());
}

TEST(SendHttpRequest, AnErrorStatusIsANormalAnswer) {
    command_runtime runtime;
    const std::string path = "/respond?status=404&body=" + hex("missing") +
                             "&header=Set-Cookie:a%3D1&header=Set-Cookie:b%3D2&header=X-Wide:caf%C3%A9&header=X-Tab:a%09b";
    const auto response = response_of(send(runtime, {http_origin(path), "GET", {}, ""}));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "missing");
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.header.at("set-cookie"), "b=2");
    EXPECT_EQ(response.header.at("x-tab"), "a\tb");
    EXPECT_EQ(response.header.count("x-wide"), 0u);
    EXPECT_EQ(response.header.at("content-length"), "7");
}

// Heads a server may send that are not what a page expects still answer
// with the final status, its fields and the body.
TEST(SendHttpRequest, OddHeadsStillGiveTheFinalResponse) {
    command_runtime runtime;
    struct head_case {
        const char* what;
        std::string query;
        header_map expected;  // beside content-length / transfer-encoding and connection
    };
    const std::string replacement = "\xEF\xBF\xBD";
    const head_case cases[] = {
        {"a name that is not UTF-8", "&header=%FFodd%C3:v&header=X-Ok:1",
         {{replacement + "odd" + replacement, "v"}, {"x-ok", "1"}}},
        {"trailers after a chunked body", "&trailer=HTTP%2F2:t&trailer=X-Late:1&header=X-Final:1", {{"x-final", "1"}}},
#ifndef _WIN32
        // Wine's WinHTTP ends the head at a field line that begins with
        // "HTTP/", and takes an interim answer it did not ask for as an
        // invalid response: these two are the libcurl transport's.
        {"a field named like a status line", "&header=HTTP%2F2:x", {{"http/2", "x"}}},
        {"interim answers before the final one", "&interim=100&interim=103&header=X-Final:1", {{"x-final", "1"}}},
#endif
    };
    for (const auto& c : cases) {
        // Through the dispatcher: the page receives the answer as JSON text.
        const HttpRequest request{http_origin("/respond?status=201&body=" + hex("kept") + c.query), "GET", {}, ""};
        const auto answer = run_command(runtime, "send_http_request", json{{"request", to_json(request)}});
        ASSERT_EQ(answer.kind, answer_kind::result) << c.what << ": " << answer.value;
        const auto response = read_http_response(answer.value);
        EXPECT_EQ(response.status, 201) << c.what;
        EXPECT_EQ(response.body, "kept") << c.what;
        header_map fields = response.header;
        for (const char* framing : {"content-length", "transfer-encoding", "connection"}) fields.erase(framing);
        EXPECT_EQ(fields, c.expected) << c.what;
    }
}

TEST(SendHttpRequest, MethodsGoOutAsWritten) {
    command_runtime runtime;
    const auto response = response_of(send(runtime, {http_origin("/echo"), "get", {}, ""}));
    EXPECT_TRUE(response.body.starts_with("get /echo HTTP/1.1\r\n")) << response.body;
    for (const char* method : {"GE T", "", "GET\r\n"}) {
        EXPECT_EQ(error_of(send(runtime, {http_origin("/echo"), method, {}, ""})), "Invalid method: invalid HTTP method") << method;
    }
}

TEST(SendHttpRequest, FailuresNameTheirKindUrlAndCause) {
    command_runtime runtime;
    const std::string hang = http_origin("/hang?ms=5000");
    const std::string stall = http_origin("/stall?ms=5000");
    struct failure {
        std::string url;
        std::string text;
    };
    const failure cases[] = {
        {"example.com/no-scheme", "Request failed: builder error: relative URL without a base"},
        {"ftp://example.com/", "Request failed: builder error for url (ftp://example.com/): URL scheme is not allowed"},
        {hang, "Request failed: error sending request for url (" + hang + "): operation timed out"},
        {stall, "Failed to read response body: request or response body error for url (" + stall + "): operation timed out"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(send(runtime, {c.url, "GET", {}, ""})), c.text) << c.url;
}

TEST(SendHttpRequest, FollowsUpToTenRedirects) {
    command_runtime runtime;
    const auto ten = response_of(send(runtime, {http_origin("/redirect?n=10"), "GET", {}, ""}));
    EXPECT_EQ(ten.status, 200);
    EXPECT_TRUE(ten.body.starts_with("GET /redirect?n=0&code=302 HTTP/1.1")) << ten.body;
    const std::string last = http_origin("/redirect?n=1&code=302");
    EXPECT_EQ(error_of(send(runtime, {http_origin("/redirect?n=11"), "GET", {}, ""})),
              "Request failed: error following redirect for url (" + last + "): too many redirects");
}

TEST(SendHttpRequest, RedirectsKeepOrDropMethodAndBodyByStatus) {
    command_runtime runtime;
    struct redirect_case {
        int code;
        const char* method;
        const char* start;
        bool body_kept;
    };
    const redirect_case cases[] = {
        {303, "PUT", "GET /redirect", false},
        {301, "POST", "GET /redirect", false},
        {301, "PUT", "PUT /redirect", true},
        {302, "POST", "GET /redirect", false},
        {302, "PUT", "PUT /redirect", true},
        {307, "POST", "POST /redirect", true},
        {308, "DELETE", "DELETE /redirect", true},
    };
    for (const auto& c : cases) {
        const std::string url = http_origin("/redirect?n=1&code=" + std::to_string(c.code));
        const auto response = response_of(send(runtime, {url, c.method, {{"content-type", "text/plain"}}, "payload"}));
        EXPECT_TRUE(response.body.starts_with(c.start)) << c.code << " " << response.body;
        EXPECT_EQ(response.body.ends_with("\r\n\r\npayload"), c.body_kept) << c.code << " " << response.body;
        EXPECT_EQ(count_fields(field_lines(response.body), "content-type"), c.body_kept ? 1u : 0u) << c.code;
    }
}

TEST(SendHttpRequest, DecodesTheBodyByItsCharset) {
    command_runtime runtime;
    struct body_case {
        const char* content_type;
        std::string bytes;
        const char* text;
    };
    const body_case cases[] = {
        {"text/plain;charset=GBK", "\xC4\xE3\xBA\xC3", "你好"},
        {"text/html; charset=\"gb2312\"", "\xC4\xE3", "你"},
        {"text/plain; charset=iso-8859-1", std::string("\xFF\xFE\x60\x4F", 4), "你"},
        {"application/json", "\xE4\xBD\xA0\xFF", "你\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const std::string path = "/respond?body=" + hex(c.bytes) + "&header=content-type:" + testing::query_value(c.content_type);
        const auto response = response_of(send(runtime, {http_origin(path), "GET", {}, ""}));
        EXPECT_EQ(response.body, c.text) << c.content_type;
    }
}

// WinHTTP takes its roots from the system store alone, which the tests do not
// change: HTTPS is tested on Linux.
#ifndef _WIN32
TEST(SendHttpRequest, HttpsTrustsOnlyTheGivenRoots) {
    command_runtime runtime;
    http_client_settings test_roots = quick_settings();
    test_roots.trusted_roots_pem = testing::origin_ca_pem();
    const auto response = response_of(send(runtime, {https_origin("/echo"), "GET", {}, ""}, test_roots));
    EXPECT_EQ(response.status, 200);
    const std::string text = error_of(send(runtime, {https_origin("/echo"), "GET", {}, ""}));
    EXPECT_TRUE(text.starts_with("Request failed: error sending request for url (" + https_origin("/echo") + "): ")) << text;
}
#endif

TEST(SendHttpRequest, CallsDoNotWaitForOneAnother) {
    command_runtime runtime;
    http_client_settings settings = quick_settings();
    std::vector<std::future<command_answer>> hanging;
    for (int i = 0; i < 12; ++i) {
        hanging.push_back(start_command(runtime, "send_http_request",
                                        json{{"request", to_json(HttpRequest{http_origin("/hang?ms=3000"), "GET", {}, ""})}}));
    }
    const auto answer = run_command(runtime, "send_http_request",
                                    json{{"request", to_json(HttpRequest{http_origin("/echo"), "GET", {}, ""})}});
    ASSERT_EQ(answer.kind, answer_kind::result) << answer.value.dump();
    EXPECT_EQ(answer.value["status"], 200);
    for (auto& call : hanging) EXPECT_NE(call.wait_for(0s), std::future_status::ready);
}

}  // namespace

}  // namespace qmvacc
