// Absolute http and https URLs: checking them before a request, the parts a
// transport needs, and where a redirect's Location leads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace sys {

struct http_url {
    std::string text;             // the URL as requested, without its fragment
    bool https = false;
    std::string host;             // an IPv6 address without its brackets
    std::uint16_t port = 0;       // the scheme's default when the URL names none
    std::string path_and_query;   // "/" when the URL has no path
};

// A failed parse: why, and whether the text was an absolute URL at all.
struct http_url_error {
    std::string cause;  // "relative URL without a base", "empty host", ...
    bool absolute = false;
};

std::variant<http_url, http_url_error> parse_http_url(std::string_view text);

// `location` (absolute, scheme-relative, absolute-path, query-only or
// relative-path reference) against `base`.
std::string resolve_reference(const http_url& base, std::string_view location);

}  // namespace sys
