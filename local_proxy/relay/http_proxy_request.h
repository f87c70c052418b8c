// Plain HTTP proxy requests: the head of a request (up to its blank line) with
// the destination from its Host header, and the follower that keeps later
// requests on the same client connection to the first destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/socks5_messages.h"  // parse_status

constexpr size_t kHttpMaxHost = 255;
// The longest request head taken, through its blank line; a longer one ends
// the connection.
constexpr size_t kHttpMaxHead = 32768;

struct http_request_head {
    parse_status status = parse_status::incomplete;
    size_t head_len = 0;    // through the blank line
    bool is_connect = false;
    std::string_view host;  // IPv6 literals without their brackets; points into the input
    uint16_t port = 0;      // from the Host header, else 443 for CONNECT and 80 otherwise
    std::optional<uint64_t> content_length;
    bool chunked = false;
    bool upgrade = false;   // the connection may switch protocols after this request
};

// Incomplete until the blank line has arrived; invalid when longer than
// kHttpMaxHead (unfinished too, once it holds that many bytes), without a
// Host header (matched at a line start, case-insensitively), with an empty or
// over-long host, a bad port, or unusable body framing.
http_request_head parse_http_request_head(std::string_view in);

// The value of the first header field `name` (case-insensitive) that starts a
// line of the head, without surrounding blanks.
std::optional<std::string_view> http_header_value(std::string_view head, std::string_view name);

// "name", "name:port", "[v6]" or "[v6]:port"; an unbracketed text with more
// than one ":" is an IPv6 literal without a port. False on an empty host or a
// port that is not 1 to 65535.
bool split_host_port(std::string_view text, uint16_t default_port, std::string_view* host, uint16_t* port);

// Follows the requests of one plain-proxy client connection through their
// bodies, so the start of every later request is found and its destination
// checked before any of its bytes go out.
class http_request_follower {
public:
    http_request_follower(std::string_view host, uint16_t port) : host_(host), port_(port) {}

    enum class verdict {
        forward,     // every byte may go out
        hold,        // the bytes from `*safe` on start a request head not yet complete
        other_host,  // the request starting at `*safe` names another destination
        malformed,   // the bytes from `*safe` on cannot be framed
    };
    // Looks at the next bytes the client sent, starting where the previous
    // call's safe part ended (held bytes come first again). `*safe` is how
    // many of them belong to requests for the first destination.
    verdict scan(std::string_view bytes, size_t* safe);

private:
    enum class part { head, body, chunk_size, chunk_ext, chunk_size_lf, chunk_data, chunk_data_cr, chunk_data_lf,
                      trailer_start, trailer_line, trailer_lf, trailer_end_lf, tunnel };
    bool step_chunked(char c);

    std::string host_;
    uint16_t port_;
    part part_ = part::head;
    uint64_t remaining_ = 0;  // body or chunk bytes still to come
    int size_digits_ = 0;
};

// What a plain-proxy client connection keeps between reads.
struct http_plain_state {
    http_request_follower follower;
    std::string held;  // the start of a request head not yet complete
};
