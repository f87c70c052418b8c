// The HTTP client of the commands: one request with its redirects, on a
// thread of its own, with the header and body rules every command shares.
// A new client per call: nothing carries over between calls.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <variant>

#include "command/command_runtime.h"
#include "command/http_records.h"
#include "system/http_transport.h"

namespace qmvacc {

struct http_client_settings {
    std::chrono::milliseconds total_limit{30000};  // connecting to the end of the body, redirects included
    int max_redirects = 10;
    std::string trusted_roots_pem;  // "" for the system's roots; tests trust their own
};

struct http_answer {
    std::int32_t status = 0;
    header_map header;  // lower-case names, printable values, the last of each name
    std::string body;   // decoded to UTF-8
};

// The client's message: "{kind}", " for url ({url})" when a URL is known,
// ": {cause}".
struct http_error {
    enum class stage { send, read_body };  // before the final head, or after it
    stage failed = stage::send;
    std::string text;
};

using http_outcome = std::variant<http_answer, http_error>;

// Blocks for the whole exchange.
http_outcome fetch(const HttpRequest& request, const http_client_settings& settings);

// fetch on a thread of its own: calls never wait for one another.
asio::awaitable<http_outcome> fetch_async(command_runtime& runtime, HttpRequest request,
                                          http_client_settings settings);

// The fields a request sends for `header`: names in lower case, entries whose
// name is no token or whose value holds a control byte left out, a later
// entry replacing an earlier one of the same name, "accept: */*" when absent.
sys::http_fields request_fields(const header_map& header);

// A response's fields as the page sees them: names in lower case with bytes
// that are not UTF-8 replaced by U+FFFD, values with a byte outside tab and
// 32 to 126 left out, the last value of a name.
header_map response_header(const sys::http_fields& fields);

// "token" method check: the standard names are recognised in upper case
// only; anything else made of token characters is sent as written.
bool is_method_token(std::string_view method);

}  // namespace qmvacc
