// The HTTP request and response records that the page, the relay servers and
// the request commands exchange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "command/json_value.h"
#include "command/record_reader.h"

namespace qmvacc {

// Header fields, name to value, one value per name; names kept exactly as read.
using header_map = text_map;

struct HttpRequest {
    std::string url;
    std::string method;
    header_map header;
    std::string body;
    bool operator==(const HttpRequest&) const = default;
};

struct HttpResponse {
    std::int32_t status = 0;
    header_map header;
    std::string body;
    std::string error;  // empty when there is none
    bool operator==(const HttpResponse&) const = default;
};

// Readers of a parsed value (read_) and of JSON text (parse_): every field
// required; failures throw json_read_error with the message callers pass on.
HttpRequest read_http_request(const json& value);
HttpRequest parse_http_request(std::string_view text);
HttpResponse read_http_response(const json& value);
HttpResponse parse_http_response(std::string_view text);

// The request's fields as its reader takes them.
const record_layout& http_request_layout();

// Writers: one object, keys in field order.
json to_json(const HttpRequest& request);
json to_json(const HttpResponse& response);

}  // namespace qmvacc
