#include "obfs/tls_obfs.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "common/random_source.h"

namespace {

// ClientHello up to its extensions; the lengths, time and random fields are
// filled per connection.
constexpr uint8_t kHelloHead[] = {
    0x16, 0x03, 0x01, 0x00, 0x00,  // handshake record, length
    0x01, 0x00, 0x00, 0x00,        // ClientHello, length
    0x03, 0x03,                    // TLS 1.2
    0, 0, 0, 0,                    // time
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // random
    0x20,                                                                                // session id length
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x00, 0x38,  // cipher suites
    0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b, 0xc0, 0x2f,
    0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67, 0xc0, 0x0a,
    0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d,
    0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff,
    0x01, 0x00,  // one compression method: none
    0x00, 0x00,  // extensions length
};
static_assert(sizeof kHelloHead == 138);

constexpr uint8_t kHelloTail[] = {
    0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,                                      // point formats
    0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,  // groups
    0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01,  // signature algorithms
    0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02,
    0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03,
    0x00, 0x16, 0x00, 0x00,  // encrypt-then-MAC
    0x00, 0x17, 0x00, 0x00,  // extended master secret
};
static_assert(sizeof kHelloTail == 66);

constexpr size_t kTimeAt = 11;
constexpr size_t kRandomAt = 15;
constexpr size_t kRandomLen = 28;
constexpr size_t kSessionIdAt = 44;
constexpr size_t kSessionIdLen = 32;
constexpr size_t kTicketHeaderLen = 4;      // session-ticket type and length
constexpr size_t kServerNameHeaderLen = 9;  // type, two lengths, name type, name length
constexpr size_t kHelloOverhead = sizeof kHelloHead + kTicketHeaderLen + kServerNameHeaderLen + sizeof kHelloTail;
constexpr size_t kMaxField = 0xffff;

constexpr int32_t kRecordHeaderLen = 5;
constexpr int32_t kMaxRecordBody = 16384;
constexpr int32_t kServerHelloLen = 96;
constexpr int32_t kAnswerPrefixLen = 107;  // ServerHello, ChangeCipherSpec, header of the first record

uint8_t* put16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
}


}  // namespace

int tls_wrap_request(const obfs_plugin& p, byte_buffer* buf, int32_t capacity, obfs_state* state) {
    if (!state || state->send_stage < 0) return 0;
    if (!buf || buf->len < 0) return kObfsError;
    if (state->send_stage == 1) return tls_frame_data(buf, capacity);
    if (state->send_stage != 0) return buf->len;

    const size_t n = static_cast<size_t>(buf->len);
    const size_t h = p.host.size();
    const size_t total = kHelloOverhead + n + h;
    if (total - 5 > kMaxField) return kObfsError;  // every length field of the hello is 16 bits

    uint8_t head[sizeof kHelloHead + kTicketHeaderLen];
    memcpy(head, kHelloHead, sizeof kHelloHead);
    put16(head + 3, total - 5);
    put16(head + 7, total - 9);
    const auto now = static_cast<uint32_t>(time(nullptr));
    put16(put16(head + kTimeAt, now >> 16), now & 0xffff);
    if (random_bytes(head + kRandomAt, kRandomLen) != 0 || random_bytes(head + kSessionIdAt, kSessionIdLen) != 0)
        return kObfsError;
    put16(head + 136, total - sizeof kHelloHead);
    uint8_t* ticket = head + sizeof kHelloHead;
    put16(put16(ticket, 0x0023), n);

    // Grow once to the whole hello, so nothing below can fail half-way.
    if (buffer_realloc(buf, static_cast<int32_t>(total), capacity) < 0) return kObfsError;
    const byte_buffer prefix{0, static_cast<int32_t>(sizeof head), sizeof head, reinterpret_cast<char*>(head)};
    if (buffer_prepend(buf, &prefix, capacity) < 0) return kObfsError;
    uint8_t* out = held_bytes(buf) + sizeof head + n;
    out = put16(out, 0x0000);  // server name
    out = put16(out, h + 5);
    out = put16(out, h + 3);
    *out++ = 0x00;  // host name
    out = put16(out, h);
    memcpy(out, p.host.data(), h);
    memcpy(out + h, kHelloTail, sizeof kHelloTail);
    buf->len = static_cast<int32_t>(total);
    state->send_stage = 1;
    return buf->len;
}

int32_t tls_request_room(const obfs_plugin& p, const obfs_state* state) {
    if (state && state->send_stage != 0) return kMaxRecordBody;
    const size_t hello_fields = kHelloOverhead - kRecordHeaderLen + p.host.size();
    return hello_fields < static_cast<size_t>(kMaxRecordBody) ? kMaxRecordBody - static_cast<int32_t>(hello_fields) : 0;
}

int tls_frame_data(byte_buffer* buf, int32_t capacity) {
    if (!buf || buf->len < 0 || static_cast<size_t>(buf->len) > kMaxField) return kObfsError;
    uint8_t header[kRecordHeaderLen] = {0x17, 0x03, 0x03};
    put16(header + 3, static_cast<size_t>(buf->len));
    const byte_buffer head{0, kRecordHeaderLen, kRecordHeaderLen, reinterpret_cast<char*>(header)};
    if (buffer_prepend(buf, &head, capacity) < 0) return kObfsError;
    return buf->len;
}

int tls_unwrap_response(const obfs_plugin&, byte_buffer* buf, int32_t, obfs_state* state) {
    if (!state || state->recv_stage < 0) return 0;
    if (!buf || buf->len < 0) return kObfsError;
    if (!state->tls) {
        state->tls.reset(new (std::nothrow) tls_frame{});
        if (!state->tls) return kObfsError;
    }
    if (state->recv_stage != 0) return tls_parse_records(buf, 0, *state->tls);

    // The node's first answer: only its first byte is checked; the ServerHello
    // and ChangeCipherSpec are skipped unread.
    if (buf->len <= kServerHelloLen) return kObfsMoreInput;
    const uint8_t* answer = held_bytes(buf);
    if (answer[0] != 0x16) return kObfsError;
    if (buf->len <= kAnswerPrefixLen) return kObfsMoreInput;
    const int32_t first_len = answer[kAnswerPrefixLen - 2] << 8 | answer[kAnswerPrefixLen - 1];
    buffer_consume(buf, kAnswerPrefixLen);
    buffer_compact(buf);
    state->recv_stage = 1;
    if (first_len < buf->len) return tls_parse_records(buf, first_len, *state->tls);
    state->tls->header_pos = buf->len - first_len;  // the rest of the first record is still to come
    return 0;
}

int tls_parse_records(byte_buffer* buf, int32_t start, tls_frame& f) {
    if (!buf || start < 0 || start > buf->len) return kObfsError;
    uint8_t* d = held_bytes(buf);
    const int32_t end = buf->len;
    int32_t r = start;
    int32_t w = start;
    auto keep = [&](int32_t count) {  // body bytes, moved down over the headers removed so far
        const int32_t take = std::min(end - r, count);
        memmove(d + w, d + r, static_cast<size_t>(take));
        r += take;
        w += take;
        return take;
    };
    while (r < end) {
        if (f.remaining > 0) {
            f.remaining -= keep(f.remaining);
            continue;
        }
        if (f.header_pos < 0) {  // the rest of the node's first record
            f.header_pos += keep(-f.header_pos);
            continue;
        }
        const uint8_t b = d[r++];
        switch (f.header_pos) {
            case 0: if (b != 0x17) return kObfsError; break;
            case 1:
            case 2: if (b != 0x03) return kObfsError; break;
            default: f.length_bytes[f.header_pos - 3] = b; break;
        }
        if (++f.header_pos == kRecordHeaderLen) {
            f.header_pos = 0;
            f.remaining = f.length_bytes[0] << 8 | f.length_bytes[1];
            if (f.remaining > kMaxRecordBody) return kObfsError;
        }
    }
    buf->len = w;
    return 0;
}
