/*
 * Reads HTTP request and response records from JSON text or parsed values, and writes them back as
 * JSON objects. A table per record names its fields and their kinds; the shared record reader
 * checks the input against that table and returns one value per entry, which a make function moves
 * into the struct by position. Tables, make functions and struct members therefore have to change
 * together, and the writers repeat the same names in the same order.
 */
#include "command/http_records.h"

#include <utility>

namespace qmvacc {

namespace {

constexpr record_field request_fields[] = {
    {"url", field_kind::text},
    {"method", field_kind::text},
    {"header", field_kind::text_map},
    {"body", field_kind::text},
};
constexpr record_layout request_layout{"struct HttpRequest", request_fields};

constexpr record_field response_fields[] = {
    {"status", field_kind::int32},
    {"header", field_kind::text_map},
    {"body", field_kind::text},
    {"error", field_kind::text},
};
constexpr record_layout response_layout{"struct HttpResponse", response_fields};

// The indexes and variant types follow request_fields: f[2] is the header map, the others are
// text. A kind that no longer matches makes std::get throw, but two swapped text fields would go
// unnoticed.
HttpRequest make_request(std::vector<field_value> f) {
    return {std::get<std::string>(std::move(f[0])), std::get<std::string>(std::move(f[1])),
            std::get<text_map>(std::move(f[2])), std::get<std::string>(std::move(f[3]))};
}

HttpResponse make_response(std::vector<field_value> f) {
    return {std::get<std::int32_t>(f[0]), std::get<text_map>(std::move(f[1])), std::get<std::string>(std::move(f[2])),
            std::get<std::string>(std::move(f[3]))};
}

json header_json(const header_map& header) {
    // Starting from an object makes an empty map come out as {}; a default json would stay null,
    // which the readers reject for a header.
    json out = json::object();
    for (const auto& [name, value] : header) out.emplace(name, value);
    return out;
}

}  // namespace

const record_layout& http_request_layout() { return request_layout; }

HttpRequest read_http_request(const json& value) { return make_request(read_record_value(request_layout, value)); }
HttpRequest parse_http_request(std::string_view text) { return make_request(read_record_text(request_layout, text)); }
HttpResponse read_http_response(const json& value) { return make_response(read_record_value(response_layout, value)); }
HttpResponse parse_http_response(std::string_view text) {
    return make_response(read_record_text(response_layout, text));
}

json to_json(const HttpRequest& request) {
    json out = json::object();
    out.emplace("url", request.url);
    out.emplace("method", request.method);
    out.emplace("header", header_json(request.header));
    out.emplace("body", request.body);
    return out;
}

json to_json(const HttpResponse& response) {
    json out = json::object();
    out.emplace("status", response.status);
    out.emplace("header", header_json(response.header));
    out.emplace("body", response.body);
    out.emplace("error", response.error);
    return out;
}

}  // namespace qmvacc
