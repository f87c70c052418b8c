// Untrusted client bytes into velbo's front-end parsers: the SOCKS5 greeting,
// user/password and request, an HTTP proxy request head, and the follower of
// later requests on a plain-proxy connection fed in two pieces.
//
// Input: one control byte (the cut for the follower), then the client's bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "relay/http_proxy_request.h"
#include "relay/socks5_messages.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void socks5(std::span<const uint8_t> in) {
    const socks5_greeting g = parse_socks5_greeting(in);
    check(g.status != parse_status::ok || (g.consumed >= 2 && g.consumed <= in.size()));
    const socks5_auth a = parse_socks5_auth(in);
    if (a.status == parse_status::ok) {
        check(a.consumed >= 3 && a.consumed <= in.size());
        check(a.user.size() + 3 <= a.consumed);
    }
    const socks5_request r = parse_socks5_request(in);
    if (r.status == parse_status::ok) {
        check(r.consumed <= in.size());
        check(r.addr.data() >= in.data() && r.addr.data() + r.addr.size() + 2 <= in.data() + r.consumed);
        check(r.addr.size() == 4 || r.addr.size() == 16 || (r.addr.size() >= 1 && r.addr.size() <= 255));
    }
}

void http(std::string_view text, size_t cut) {
    const http_request_head h = parse_http_request_head(text);
    if (h.status != parse_status::ok) return;
    check(h.head_len <= text.size());
    check(!h.host.empty() && h.host.size() <= kHttpMaxHost && h.port != 0);
    check(h.host.data() >= text.data() && h.host.data() + h.host.size() <= text.data() + h.head_len);

    // What one scan lets out must be what two scans of the same bytes let out.
    http_request_follower whole(h.host, h.port);
    size_t safe_whole = 0;
    const auto v_whole = whole.scan(text, &safe_whole);
    check(safe_whole <= text.size());

    http_request_follower split(h.host, h.port);
    cut = cut % (text.size() + 1);
    size_t safe = 0;
    auto v = split.scan(text.substr(0, cut), &safe);
    std::string rest(text.substr(safe));
    size_t out = safe;
    if (v == http_request_follower::verdict::forward || v == http_request_follower::verdict::hold) {
        size_t more = 0;
        v = split.scan(rest, &more);
        out += more;
    }
    if (v_whole == http_request_follower::verdict::forward) check(out == text.size());
    if (v == http_request_follower::verdict::forward) check(v_whole == http_request_follower::verdict::forward);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::span<const uint8_t> in(data + 1, size - 1);
    socks5(in);
    http(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), data[0] * 7u);
    return 0;
}
