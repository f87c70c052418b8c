/*
 * Splits an absolute http or https URL into the parts a transport needs, and turns a redirect's
 * location into a new URL text. parse_http_url narrows views of the input step by step: scheme,
 * fragment, authority, path, then host and port. resolve_reference relies on the shape that a
 * successful parse gives text and path_and_query, so its base must come from there. Its result is
 * plain text that has not been checked.
 */
#include "system/http_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace sys {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The scheme's length (before ":"), or 0 when the text does not start with one.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
    // The text before the first colon counts as a scheme if its characters allow it, so
    // "localhost:80" has the scheme "localhost" and is refused as not allowed, not as relative.
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

}  // namespace

std::variant<http_url, http_url_error> parse_http_url(std::string_view text) {
    const std::size_t scheme_end = scheme_length(text);
    if (scheme_end == 0) return http_url_error{"relative URL without a base", false};
    const std::string scheme = lower(text.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return http_url_error{"URL scheme is not allowed", true};
    http_url url;
    url.https = scheme == "https";
    std::string_view rest = text.substr(scheme_end + 1);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    // Keeps the letter case and any user information as written; only the fragment is gone.
    url.text = std::string(text.substr(0, scheme_end + 1)) + std::string(rest);
    if (!rest.starts_with("//")) return http_url_error{"empty host", true};
    rest.remove_prefix(2);
    const std::size_t authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (!path.starts_with('/')) url.path_and_query = '/';
    url.path_and_query.append(path);
    // The last "@" counts, so an earlier one stays part of the user information.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view port_text;
    // An IPv6 address holds colons itself, so the port is looked for only after the closing
    // bracket.
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return http_url_error{"invalid IPv6 address", true};
        url.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(":")) return http_url_error{"invalid IPv6 address", true};
        if (!after.empty()) port_text = after.substr(1);
    } else {
        const std::size_t colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (url.host.empty()) return http_url_error{"empty host", true};
    url.port = url.https ? 443 : 80;
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // from_chars stops at the first non-digit, so "8x" is caught by the end test. The range
        // test must precede the cast, which would turn 65536 into 0.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
            return http_url_error{"invalid port number", true};
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    return url;
}

std::string resolve_reference(const http_url& base, std::string_view location) {
    // An absolute location comes back as it is, whatever its scheme.
    if (scheme_length(location) != 0) return std::string(location);
    const std::string_view whole = base.text;
    const std::size_t scheme_end = whole.find(':');
    if (location.starts_with("//")) return std::string(whole.substr(0, scheme_end + 1)) + std::string(location);
    // Skips "://" to start inside the authority. Without a path or query the result is npos, and
    // the whole text is the origin.
    const std::size_t authority_end = whole.find_first_of("/?", scheme_end + 3);
    const std::string origin(whole.substr(0, authority_end));
    if (location.starts_with("/")) return origin + std::string(location);
    std::string_view path = base.path_and_query;
    // The query goes first, or a "/" inside it would be taken for the last folder separator below.
    path = path.substr(0, path.find('?'));
    if (location.empty()) return origin + std::string(base.path_and_query);
    if (location.starts_with("?")) return origin + std::string(path) + std::string(location);
    // Replaces what follows the last "/": "/dir/page" with "other" gives "/dir/other".
    return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

}  // namespace sys
