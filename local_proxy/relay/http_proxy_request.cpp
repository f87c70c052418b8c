/*
 * Parses the head of a plain HTTP proxy request into destination and body framing, and tracks
 * where one request ends and the next begins on a kept-open connection. Parsing looks up headers
 * by name, splits the Host value and, except for CONNECT, reads how the body is delimited. The
 * follower reuses that parser at every request start, then counts body bytes or steps through
 * chunked framing one byte at a time. Its position survives between calls, so a body or chunk may
 * be split across reads anywhere. Parsed hosts are views into the caller's bytes, while the
 * follower compares them with its own copy.
 */
#include "relay/http_proxy_request.h"

#include <algorithm>

#include "common/ascii.h"

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool parse_decimal(std::string_view text, uint64_t max, uint64_t* out) {
    // Nineteen digits stay below 2^64 (the largest is 9999999999999999999, the limit about
    // 1.8e19), so the accumulation cannot wrap before the check against max. Leading zeros count
    // towards the nineteen.
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// The body framing of a head: false when it cannot be followed.
bool read_framing(std::string_view head, http_request_head* h) {
    // Transfer-Encoding is looked at first, and when present Content-Length is not read. "gzip,
    // chunked" is accepted because its last coding is chunked; "chunked, gzip" is refused.
    if (const auto te = http_header_value(head, "Transfer-Encoding")) {
        // Only a coding list ending in "chunked" has a body whose end is known.
        const size_t comma = te->rfind(',');
        const std::string_view last = trim_blanks(comma == std::string_view::npos ? *te : te->substr(comma + 1));
        if (!iequals(last, "chunked")) return false;
        h->chunked = true;
        return true;
    }
    if (const auto cl = http_header_value(head, "Content-Length")) {
        uint64_t n = 0;
        if (!parse_decimal(*cl, UINT64_MAX / 2, &n)) return false;
        h->content_length = n;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> http_header_value(std::string_view head, std::string_view name) {
    size_t at = head.find(kCrlf);  // the request line is no header
    while (at != std::string_view::npos) {
        at += kCrlf.size();
        const size_t end = head.find(kCrlf, at);
        // At the head's closing blank line this is empty, and past the last CRLF it runs to the
        // end of the text; neither is longer than a name, so the loop finishes without a match.
        const std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // The colon must follow the name directly, so looking for "Host" matches neither
        // "Hostname: x" nor "Host : x".
        if (line.size() > name.size() && line[name.size()] == ':' && iequals(line.substr(0, name.size()), name))
            return trim_blanks(line.substr(name.size() + 1));
        at = end;
    }
    return std::nullopt;
}

bool split_host_port(std::string_view text, uint16_t default_port, std::string_view* host, uint16_t* port) {
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:8080" the bracket closes at index 4, giving host "::1" and rest ":8080". "[]"
        // gives an empty host, refused below.
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        *host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port_text = rest.substr(1);
            if (port_text.empty()) return false;
        }
    } else if (const size_t colon = text.find(':');
               colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        *host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        // A colon with nothing after it has to fail here, because further down an empty port_text
        // means that no port was given and selects the default.
        if (port_text.empty()) return false;
    } else {
        *host = text;  // a name, or an IPv6 literal without brackets and port
    }
    if (host->empty()) return false;
    if (port_text.empty()) {
        *port = default_port;
        return true;
    }
    uint64_t v = 0;
    if (!parse_decimal(port_text, 65535, &v) || v == 0) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

http_request_head parse_http_request_head(std::string_view in) {
    http_request_head h;
    const size_t blank = in.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
        // Unfinished after the limit: it can only end longer than that.
        if (in.size() >= kHttpMaxHead) h.status = parse_status::invalid;
        return h;
    }
    const std::string_view head = in.substr(0, blank + 4);
    // Set ahead of the checks so that each early return below reports a refusal; only the last
    // lines turn it into ok.
    h.status = parse_status::invalid;
    if (head.size() > kHttpMaxHead) return h;
    h.head_len = head.size();
    h.is_connect = in.starts_with("CONNECT ");
    const auto host_text = http_header_value(head, "Host");
    if (!host_text) return h;
    if (!split_host_port(*host_text, h.is_connect ? 443 : 80, &h.host, &h.port) || h.host.size() > kHttpMaxHost)
        return h;
    // A CONNECT head has no body to follow, since what comes after it is tunnel data, so its
    // framing headers are not examined.
    if (!h.is_connect && !read_framing(head, &h)) return h;
    h.upgrade = http_header_value(head, "Upgrade").has_value();
    h.status = parse_status::ok;
    return h;
}

// Walks the bytes from the saved part_, moving pos over whatever is accounted for. With 60 body
// bytes outstanding and 100 supplied, the last 40 starting an unfinished head, it returns hold
// with *safe at 60; part_ is then head, so the next call must begin with those 40 bytes again.
http_request_follower::verdict http_request_follower::scan(std::string_view bytes, size_t* safe) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        switch (part_) {
            case part::head: {
                const http_request_head h = parse_http_request_head(bytes.substr(pos));
                *safe = pos;
                // Nothing of the head has been consumed at this point, so the next call parses it
                // again from its first byte.
                if (h.status == parse_status::incomplete) return verdict::hold;
                if (h.status == parse_status::invalid) return verdict::malformed;
                if (h.port != port_ || !iequals(h.host, host_)) return verdict::other_host;
                pos += h.head_len;
                if (h.is_connect || h.upgrade) {
                    part_ = part::tunnel;  // no longer HTTP requests from here on
                } else if (h.chunked) {
                    part_ = part::chunk_size;
                    remaining_ = 0;
                    size_digits_ = 0;
                } else if (h.content_length.value_or(0) > 0) {
                    part_ = part::body;
                    remaining_ = *h.content_length;
                }
                // A request without a body leaves part_ at head, so a pipelined request right
                // behind it is parsed and checked on the next pass.
                break;
            }
            case part::body:
            case part::chunk_data: {
                // The minimum is taken in 64 bits and never exceeds the bytes at hand, so
                // narrowing to size_t loses nothing.
                const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - pos));
                pos += take;
                remaining_ -= take;
                // A finished body leads straight to the next head, while chunk data must still be
                // closed by its own CRLF.
                if (remaining_ == 0) part_ = part_ == part::body ? part::head : part::chunk_data_cr;
                break;
            }
            case part::tunnel: pos = bytes.size(); break;
            default:
                if (!step_chunked(bytes[pos])) {
                    *safe = pos;
                    return verdict::malformed;
                }
                ++pos;
                break;
        }
    }
    *safe = bytes.size();
    return verdict::forward;
}

// One byte of the chunked framing outside chunk data; false when it breaks it.
bool http_request_follower::step_chunked(char c) {
    switch (part_) {
        case part::chunk_size:
            if (const int v = hex_digit_value(c); v >= 0) {
                // Fifteen hex digits keep the size below 2^60, so multiplying by 16 cannot
                // overflow. "1A" becomes 1, then 1 * 16 + 10 = 26.
                if (++size_digits_ > 15) return false;
                remaining_ = remaining_ * 16 + static_cast<uint64_t>(v);
                return true;
            }
            if (size_digits_ == 0) return false;
            if (c == ';' || c == ' ' || c == '\t') part_ = part::chunk_ext;
            else if (c == '\r') part_ = part::chunk_size_lf;
            else return false;
            return true;
        case part::chunk_ext:
            if (c == '\r') part_ = part::chunk_size_lf;
            else if (c == '\n') return false;
            return true;
        case part::chunk_size_lf:
            if (c != '\n') return false;
            // A size of zero marks the last chunk, followed by trailers rather than data. The
            // ending "0\r\n\r\n" passes through chunk_size, chunk_size_lf, trailer_start and
            // trailer_end_lf back to head.
            part_ = remaining_ == 0 ? part::trailer_start : part::chunk_data;
            return true;
        case part::chunk_data_cr:
            if (c != '\r') return false;
            part_ = part::chunk_data_lf;
            return true;
        case part::chunk_data_lf:
            if (c != '\n') return false;
            part_ = part::chunk_size;
            // The size is built up digit by digit, so the value and digit count must start from
            // zero for each chunk.
            remaining_ = 0;
            size_digits_ = 0;
            return true;
        case part::trailer_start:
            // A CR at the start of a line means the blank line that ends the message; another byte
            // begins a trailer field, and a bare LF is refused.
            part_ = c == '\r' ? part::trailer_end_lf : part::trailer_line;
            return c != '\n';
        case part::trailer_line:
            if (c == '\r') part_ = part::trailer_lf;
            return c != '\n';
        case part::trailer_lf:
            if (c != '\n') return false;
            part_ = part::trailer_start;
            return true;
        case part::trailer_end_lf:
            if (c != '\n') return false;
            part_ = part::head;
            return true;
        default: return false;
    }
}
