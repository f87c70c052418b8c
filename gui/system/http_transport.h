// One HTTP exchange through the system's HTTP stack: WinHTTP with the system's
// TLS on Windows, libcurl standing in for it on Linux. Redirects are not
// followed here: the caller sees every response.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system/http_url.h"

namespace sys {

using http_fields = std::vector<std::pair<std::string, std::string>>;

struct http_exchange {
    std::string method;  // sent as written
    http_url url;
    http_fields fields;  // sent as given, in order
    std::string body;    // sent for every method when not empty
    std::chrono::steady_clock::time_point deadline;  // the whole exchange, body included
    std::string proxy;                                // "" for none, else "scheme://host:port"
    std::string trusted_roots_pem;                    // "" for the system's roots
};

// What went wrong, in the kinds that error texts name.
enum class http_failure_kind {
    builder,   // the request could not be made (URL, method, proxy)
    request,   // name lookup, connection, TLS, sending, waiting for the head
    body,      // reading the body after the head
    decode,    // the body could not be decoded
};

struct http_failure {
    http_failure_kind kind = http_failure_kind::request;
    std::string cause;  // "operation timed out", ...
};

struct http_reply {
    int status = 0;
    http_fields fields;  // the final head's fields, names and values as received
    std::string body;
};

struct http_result {
    http_reply reply;                     // as far as it came
    std::optional<http_failure> failure;  // none: the whole reply was read
};

// Blocks until the reply is read, the exchange fails or the deadline passes.
http_result perform_http_exchange(const http_exchange& exchange);

}  // namespace sys
