/*
 * Plays the server's part of the http and tls framings around a byte stream: unwrap() strips what
 * the client added and wrap() adds the node's side. unwrap() collects the client's opening in
 * opening_ until it is complete, checks it and keeps the WebSocket key or session id. wrap() puts
 * the answer built from these in front of its first data, so the opening has to be unwrapped
 * first. Afterwards http passes bytes through unchanged, while tls continues in application-data
 * records.
 */
#include "node_obfs.h"

#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "byte_vectors.h"
#include "node_cipher.h"
#include "text.h"

namespace {

// The length is written big-endian, 300 as 0x01 0x2C, and has to fit in 16 bits; the callers here
// cap it at kMaxTlsRecord.
void append_record_header(std::vector<uint8_t>& out, uint8_t type, size_t length) {
    const uint8_t header[5] = {type, 0x03, 0x03, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    append(out, header);
}

// Bounds-checked reader over the ClientHello body.
class reader {
public:
    explicit reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    // A failed take consumes nothing but clears ok_ for good. A shorter take may still succeed
    // afterwards, so a parser has to look at ok() before it trusts the result as a whole.
    bool take(size_t n, std::span<const uint8_t>* out = nullptr) {
        // at_ never passes the size, so the subtraction cannot wrap, whereas at_ + n could for a
        // huge n.
        if (bytes_.size() - at_ < n) return ok_ = false;
        if (out) *out = bytes_.subspan(at_, n);
        at_ += n;
        return true;
    }
    // Reads big-endian: 0x01 0x2C gives 300. Running out of bytes gives 0, which can also be a
    // real value; only ok() tells the two apart.
    size_t number(size_t width) {
        std::span<const uint8_t> b;
        if (!take(width, &b)) return 0;
        size_t v = 0;
        for (uint8_t x : b) v = v << 8 | x;
        return v;
    }
    size_t left() const { return bytes_.size() - at_; }
    bool ok() const { return ok_; }

private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace

std::optional<obfs_kind> parse_obfs_name(std::string_view name) {
    if (name == "none") return obfs_kind::none;
    if (name == "http") return obfs_kind::http;
    if (name == "tls") return obfs_kind::tls;
    return std::nullopt;
}

const char* obfs_name(obfs_kind kind) {
    switch (kind) {
    case obfs_kind::none: return "none";
    case obfs_kind::http: return "http";
    case obfs_kind::tls: return "tls";
    }
    return "?";
}

// The accept value of the WebSocket standard: the key joined with a fixed GUID, hashed with SHA-1
// and written in Base64. The 20 digest bytes become 28 characters, which fit in the buffer
// together with the terminating zero.
std::string websocket_accept_value(std::string_view key) {
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t digest[20];
    mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
               digest);
    unsigned char encoded[32];
    size_t written = 0;
    mbedtls_base64_encode(encoded, sizeof encoded, &written, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(encoded), written);
}

bool obfs_server::unwrap(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    switch (kind_) {
    case obfs_kind::none: append(out, in); return true;
    case obfs_kind::http: return unwrap_http(in, out);
    case obfs_kind::tls: return unwrap_tls(in, out);
    }
    return false;
}

bool obfs_server::unwrap_http(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    if (opened_) {
        append(out, in);
        return true;
    }
    append(opening_, in);
    const std::string_view text(reinterpret_cast<const char*>(opening_.data()), opening_.size());
    // The method (letters, then a space) shows early whether this can be a request at all.
    const size_t method_end = std::min(text.find(' '), text.size());
    // Without a space so far, the whole text counts as the method, so a partial "GE" passes and
    // waits for more. A non-letter or more than 20 letters fails at once, without waiting for the
    // end of the header.
    if (method_end > 20 || !std::all_of(text.begin(), text.begin() + static_cast<ptrdiff_t>(method_end),
                                        [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
        return false;
    const size_t end = text.find("\r\n\r\n");
    // No blank line yet: wait for more input, but only while the header is within its limit.
    if (end == std::string_view::npos) return opening_.size() <= kMaxHttpRequestHeader;
    // The limit has to be checked here too, since a long header may arrive complete in a single
    // call.
    if (end + 4 > kMaxHttpRequestHeader) return false;

    // "METHOD URI HTTP/1.1", then header lines; Host is required.
    const std::string_view head = text.substr(0, end + 2);
    const size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const size_t sp1 = request_line.find(' ');
    // Passes npos on when there is no first space; npos + 1 would wrap to 0 and search from the
    // start.
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    // Refuses an empty method, an empty URI and any other version. "GET / HTTP/1.1" has its spaces
    // at 3 and 5, leaving "HTTP/1.1" from 6.
    if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 || request_line.substr(sp2 + 1) != "HTTP/1.1")
        return false;
    bool have_host = false;
    // head keeps the line break of its last header line, so the find in each pass succeeds.
    for (size_t at = line_end + 2; at < head.size();) {
        const size_t next = head.find("\r\n", at);
        const std::string_view line = head.substr(at, next - at);
        at = next + 2;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        const std::string_view name = line.substr(0, colon);
        if (equals_ignoring_case(name, "Host")) {
            // Copied into a string because the view points into opening_, which is emptied below.
            host_ = std::string(value);
            have_host = true;
        } else if (equals_ignoring_case(name, "Sec-WebSocket-Key")) {
            websocket_key_ = std::string(value);
        }
    }
    if (!have_host) return false;
    // Bytes behind the blank line are already payload and have to be passed on before opening_ is
    // emptied.
    out.insert(out.end(), opening_.begin() + static_cast<ptrdiff_t>(end + 4), opening_.end());
    opening_ = {};
    opened_ = true;
    return true;
}

bool obfs_server::unwrap_tls(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    if (opened_) return records_.read(in, out);
    append(opening_, in);
    if (opening_.size() < 5) return true;
    // The first record must be a handshake record with version bytes 3 and 1; the records after it
    // are expected to carry 3 and 3.
    if (opening_[0] != 0x16 || opening_[1] != 0x03 || opening_[2] != 0x01) return false;
    const size_t length = static_cast<size_t>(opening_[3] << 8 | opening_[4]);
    if (length > kMaxTlsRecord) return false;
    // The ClientHello is parsed only once its record is complete, so the parser never has to
    // resume.
    if (opening_.size() < 5 + length) return true;
    if (!take_client_hello(out)) return false;
    // Whatever followed the ClientHello is copied out before opening_ is emptied, and must already
    // be application-data records.
    std::vector<uint8_t> rest(opening_.begin() + static_cast<ptrdiff_t>(5 + length), opening_.end());
    opening_ = {};
    opened_ = true;
    return records_.read(rest, out);
}

// Checks the ClientHello's structure and passes the session-ticket body on.
bool obfs_server::take_client_hello(std::vector<uint8_t>& out) {
    const size_t length = static_cast<size_t>(opening_[3] << 8 | opening_[4]);
    reader r(std::span<const uint8_t>(opening_).subspan(5, length));
    // Handshake type, a length that fills the record apart from its own 4 header bytes, the
    // version and 32 random bytes. The checks run from left to right, as each one consumes input.
    // For a record shorter than 4 bytes the subtraction wraps to a value that three bytes cannot
    // hold, so it is refused.
    if (r.number(1) != 0x01 || r.number(3) != length - 4 || r.number(2) != 0x0303 || !r.take(32)) return false;
    std::span<const uint8_t> session_id;
    const size_t id_length = r.number(1);
    if (id_length > 32 || !r.take(id_length, &session_id)) return false;
    // Kept for the ServerHello, which echoes it.
    session_id_.assign(session_id.begin(), session_id.end());
    const size_t suites = r.number(2);
    // A suite takes two bytes, so an odd length is malformed.
    if (suites == 0 || suites % 2 != 0 || !r.take(suites)) return false;
    const size_t methods = r.number(1);
    if (methods == 0 || !r.take(methods)) return false;
    if (r.number(2) != r.left() || !r.ok()) return false;

    bool have_ticket = false;
    while (r.left() > 0) {
        const size_t type = r.number(2);
        std::span<const uint8_t> body;
        if (!r.take(r.number(2), &body)) return false;
        // The session-ticket extension carries the client's first payload bytes. Exactly one is
        // required: a second fails here, and none at all fails at the end.
        if (type == 0x0023) {
            if (have_ticket) return false;
            have_ticket = true;
            append(out, body);
        } else if (type == 0x0000) {
            reader names(body);
            std::span<const uint8_t> name;
            if (names.number(2) != names.left() || names.number(1) != 0 || !names.take(names.number(2), &name) ||
                names.left() != 0)
                return false;
            host_.assign(name.begin(), name.end());
        }
    }
    return have_ticket && r.ok();
}

// The reader can stop at any byte: header_seen_ and body_left_ carry its place in the record to
// the next call.
bool tls_record_reader::read(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    static constexpr uint8_t kExpected[3] = {0x17, 0x03, 0x03};
    while (!in.empty()) {
        // Body bytes go out as they come, without waiting for the end of the record.
        if (body_left_ > 0) {
            const size_t take = std::min(body_left_, in.size());
            append(out, in.first(take));
            in = in.subspan(take);
            body_left_ -= take;
            continue;
        }
        const uint8_t byte = in.front();
        in = in.subspan(1);
        // Checked byte by byte, so a wrong record type fails on its first byte and not only after
        // five.
        if (header_seen_ < 3 && byte != kExpected[header_seen_]) return false;
        header_[header_seen_++] = byte;
        if (header_seen_ == 5) {
            header_seen_ = 0;
            // An empty record leaves this at 0, and the next byte then begins a new header.
            body_left_ = static_cast<size_t>(header_[3] << 8 | header_[4]);
            if (body_left_ > kMaxTlsRecord) return false;
        }
    }
    return true;
}

void obfs_server::wrap(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    // Nothing is sent for empty input, not even the answer, which therefore always leaves together
    // with data.
    if (in.empty()) return;
    if (kind_ == obfs_kind::none) {
        append(out, in);
        return;
    }
    if (kind_ == obfs_kind::http) {
        if (!answered_) answer_http(out);
        answered_ = true;
        append(out, in);
        return;
    }
    if (!answered_) {
        // The node's first bytes travel as the body of the handshake record
        // that follows ServerHello and ChangeCipherSpec, all in one piece.
        answer_tls(out);
        answered_ = true;
        const size_t first = std::min(in.size(), kMaxTlsRecord);
        append_record_header(out, 0x16, first);
        append(out, in.first(first));
        in = in.subspan(first);
    }
    // Takes what the handshake record could not hold, and on later calls all of the input, split
    // into records of at most kMaxTlsRecord bytes.
    while (!in.empty()) {
        const size_t n = std::min(in.size(), kMaxTlsRecord);
        append_record_header(out, 0x17, n);
        append(out, in.first(n));
        in = in.subspan(n);
    }
}

void obfs_server::answer_http(std::vector<uint8_t>& out) const {
    append(out, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n");
    // The accept line answers a key, so it is left out when the client sent none.
    if (!websocket_key_.empty()) {
        append(out, "Sec-WebSocket-Accept: ");
        append(out, websocket_accept_value(websocket_key_));
        append(out, "\r\n");
    }
    append(out, "\r\n");
}

void obfs_server::answer_tls(std::vector<uint8_t>& out) const {
    // The random bytes below need libsodium started, and this call may be the first to use it.
    ensure_sodium();
    // ServerHello, 96 bytes in all: version, random (time first), the client's
    // session id echoed, one suite from the client's list, no compression and
    // three plain extensions (renegotiation info, extended master secret,
    // point formats).
    uint8_t hello[96] = {0x16, 0x03, 0x03, 0x00, 0x5b, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
    // Bytes 11 to 42 are the 32 bytes of random: four of time, big-endian, then 28 drawn.
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    hello[11] = static_cast<uint8_t>(now >> 24);
    hello[12] = static_cast<uint8_t>(now >> 16);
    hello[13] = static_cast<uint8_t>(now >> 8);
    hello[14] = static_cast<uint8_t>(now);
    randombytes_buf(hello + 15, 28);
    // The id length is always written as 32, so the id fills bytes 44 to 75 and the tail starts at
    // 76.
    hello[43] = 0x20;
    // An id of any other length would shift the fixed layout, so random bytes take its place.
    if (session_id_.size() == 32)
        std::memcpy(hello + 44, session_id_.data(), 32);
    else
        randombytes_buf(hello + 44, 32);
    static constexpr uint8_t kTail[20] = {0xc0, 0x2f, 0x00, 0x00, 0x0f, 0xff, 0x01, 0x00, 0x01, 0x00,
                                          0x00, 0x17, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x02, 0x01, 0x00};
    std::memcpy(hello + 76, kTail, sizeof kTail);
    append(out, hello);
    // A record that never changes: five header bytes and a body of one.
    static constexpr uint8_t kChangeCipherSpec[6] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
    append(out, kChangeCipherSpec);
}
