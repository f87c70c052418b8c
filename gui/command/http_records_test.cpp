/*
 * Checks the request and response readers and writers against exact messages and positions. Tables
 * of cases run JSON text through the parse functions, where an empty expected error means that the
 * text must read. Another test feeds already parsed values, whose failures carry no position. The
 * last one compares written text and reads a written response back.
 */
#include "command/http_records.h"

#include <gtest/gtest.h>

#include <string>

namespace qmvacc {

namespace {

struct reader_case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
};

// The reader's message, or "" when it reads.
template <class Read>
std::string failure(Read read) {
    // Only json_read_error becomes text; an exception of another type leaves the helper and fails
    // the test.
    try {
        read();
        return "";
    } catch (const json_read_error& e) {
        return e.what();
    }
}

std::string request_error(const std::string& text) {
    return failure([&] { parse_http_request(text); });
}

std::string response_error(const std::string& text) {
    return failure([&] { parse_http_response(text); });
}

// nested(2) gives [[]], so the argument is the number of array levels.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// 46 bytes without braces, so that cases can put members before or after it. A complete record is
// 48 bytes long, and a byte directly after it stands in column 49.
const std::string good_fields = R"("url":"u","method":"GET","header":{},"body":"")";

// Columns count the bytes read when the failure is noticed. A missing field shows only at the
// closing brace, so the 38-byte text without a body reports column 38. A duplicate shows at the
// second key: 11 bytes up to the comma and 5 for the quoted name give 16.
TEST(HttpRecords, RequestFromText) {
    // In the depth cases the record itself is level 1, so 127 nested arrays just reach the limit
    // of 128. With 128 arrays, the brace, the 46 bytes of fields and the 8 of the "deep" key come
    // to 55, and the last opening bracket fails in column 55 + 128 = 183.
    const reader_case cases[] = {
        {"complete", "{" + good_fields + "}", ""},
        {"white space around", " \t\r\n{" + good_fields + "}\n ", ""},
        {"unknown members of any type", R"({"x":[1,{"y":null}],)" + good_fields + R"(,"z":{"a":true}})", ""},
        {"array of the four fields", R"(["u","GET",{"a":"b"},""])", ""},
        {"missing body", R"({"url":"u","method":"GET","header":{}})", "missing field `body` at line 1 column 38"},
        {"missing header and body", R"({"url":"u","method":"GET"})", "missing field `header` at line 1 column 26"},
        {"missing all names url first", "{}", "missing field `url` at line 1 column 2"},
        {"header null", R"({"url":"u","method":"GET","header":null,"body":""})",
         "invalid type: null, expected a map at line 1 column 39"},
        {"header value a number", R"({"url":"u","method":"GET","header":{"a":5},"body":""})",
         "invalid type: integer `5`, expected a string at line 1 column 41"},
        {"method an array", R"({"url":"u","method":[],"header":{},"body":""})",
         "invalid type: sequence, expected a string at line 1 column 21"},
        {"duplicate field", R"({"url":"a","url":"b","method":"GET","header":{},"body":""})",
         "duplicate field `url` at line 1 column 16"},
        {"trailing characters", "{" + good_fields + "} x", "trailing characters at line 1 column 50"},
        {"a second value", "{" + good_fields + "}{}", "trailing characters at line 1 column 49"},
        {"not an object", R"("u")", "invalid type: string \"u\", expected struct HttpRequest at line 1 column 3"},
        {"short array", R"(["u","GET"])", "invalid length 2, expected struct HttpRequest with 4 elements at line 1 column 11"},
        {"long array", R"(["u","GET",{},"",1])", "trailing characters at line 1 column 18"},
        {"depth 128", "{" + good_fields + R"(,"deep":)" + nested(127) + "}", ""},
        {"depth 129", "{" + good_fields + R"(,"deep":)" + nested(128) + "}",
         "recursion limit exceeded at line 1 column 183"},
        {"position on a later line", "{\n  \"url\": \"u\",\n  \"method\": 7,\n}",
         "invalid type: integer `7`, expected a string at line 3 column 13"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the name tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(request_error(c.text), c.error) << c.name;
}

TEST(HttpRecords, SyntaxErrorsCarryAPosition) {
    // The text ends after its 11th byte. The wording of a syntax error comes from nlohmann, so the
    // test pins down the position and the absence of the exception tag, not the sentence.
    const std::string error = request_error(R"({"url":"u",)");
    EXPECT_TRUE(error.ends_with(" at line 1 column 11")) << error;
    EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
}

// A number is reported at its last byte, not at the comma the lexer reads to find its end: the key
// and colon end at byte 10 and 200.0 takes five more, hence column 15. The message quotes the
// parsed double, so 2e2 also shows as 200.0, while its column 13 follows the source text.
TEST(HttpRecords, ResponseFromText) {
    const reader_case cases[] = {
        {"status -1", R"({"status":-1,"header":{},"body":"","error":""})", ""},
        {"status 200.0", R"({"status":200.0,"header":{},"body":"","error":""})",
         "invalid type: floating point `200.0`, expected a 32-bit signed integer at line 1 column 15"},
        {"status 2e2", R"({"status":2e2,"header":{},"body":"","error":""})",
         "invalid type: floating point `200.0`, expected a 32-bit signed integer at line 1 column 13"},
        {"status above range", R"({"status":2147483648,"header":{},"body":"","error":""})",
         "invalid value: integer `2147483648`, expected a 32-bit signed integer at line 1 column 20"},
        {"status below range", R"({"status":-2147483649,"header":{},"body":"","error":""})",
         "invalid value: integer `-2147483649`, expected a 32-bit signed integer at line 1 column 21"},
        {"status as the last byte", R"(["a"])", "invalid type: string \"a\", expected a 32-bit signed integer at line 1 column 4"},
        {"status a string", R"({"status":"200","header":{},"body":"","error":""})",
         "invalid type: string \"200\", expected a 32-bit signed integer at line 1 column 15"},
        {"missing error", R"({"status":200,"header":{"a":"b"},"body":"x"})", "missing field `error` at line 1 column 44"},
    };
    for (const auto& c : cases) EXPECT_EQ(response_error(c.text), c.error) << c.name;
    // The array form assigns fields by position, and header names that differ only in case stay
    // separate entries.
    EXPECT_EQ(parse_http_response(R"([-7,{"Set-Cookie":"a","set-cookie":"b"},"b","e"])"),
              (HttpResponse{-7, {{"Set-Cookie", "a"}, {"set-cookie", "b"}}, "b", "e"}));
}

// A parsed array has a known size, so a fifth element reports invalid length 5, where the text
// reader reports trailing characters.
TEST(HttpRecords, RequestFromValue) {
    const auto error_of = [](const json& value) { return failure([&] { read_http_request(value); }); };
    EXPECT_EQ(read_http_request(json::parse(R"({"url":"u","method":"GET","header":{},"body":"","x":{"y":[]}})")),
              (HttpRequest{"u", "GET", {}, ""}));
    EXPECT_EQ(error_of(json::parse(R"({"url":"u","method":"GET","header":{}})")), "missing field `body`");
    // The null is the whole record here, so the message expects the struct and not a field's type.
    EXPECT_EQ(error_of(nullptr), "invalid type: null, expected struct HttpRequest");
    EXPECT_EQ(error_of(json::parse(R"(["u","GET"])")), "invalid length 2, expected struct HttpRequest with 4 elements");
    EXPECT_EQ(error_of(json::parse(R"(["u","GET",{},"",1])")), "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(error_of(json::parse(R"({"url":"u","method":"GET","header":{"k":false},"body":""})")),
              "invalid type: boolean `false`, expected a string");
    // The depth limit holds for values under unknown keys too, although their content is otherwise
    // ignored.
    EXPECT_EQ(error_of(json::parse("{" + good_fields + R"(,"deep":)" + nested(200) + "}")), "recursion limit exceeded");
}

TEST(HttpRecords, WritersKeepFieldOrderAndEscapes) {
    // The quotes, the newline and the control byte must come out escaped, the non-ASCII character
    // as plain UTF-8.
    const HttpRequest request{"https://a.example/p?q=1", "GET", {{"user-agent", "qmvacc"}}, "\"{}\"\n\x01中"};
    EXPECT_EQ(to_json_text(to_json(request)),
              R"({"url":"https://a.example/p?q=1","method":"GET","header":{"user-agent":"qmvacc"},"body":"\"{}\"\n\u0001中"})");
    // Empty fields are still written, because the reader requires all four.
    EXPECT_EQ(to_json_text(to_json(HttpResponse{-1, {}, "", ""})), R"({"status":-1,"header":{},"body":"","error":""})");

    // Two header entries may come out in either order; reading back restores them.
    const HttpResponse response{404, {{"b", "2"}, {"A", "1"}}, "nope", ""};
    EXPECT_EQ(parse_http_response(to_json_text(to_json(response))), response);
}

}  // namespace

}  // namespace qmvacc
