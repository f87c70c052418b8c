// DNS over TCP: messages behind a 2-byte big-endian length.
#include <cstdint>
#include <cstring>
#include <span>

#include "common/byte_buffer.h"
#include "dns/dns_cache.h"
#include "dns/dns_message.h"

namespace {

// The bytes a buffer holds, or none when its fields do not describe its block.
std::span<const uint8_t> checked_held_bytes(const byte_buffer* buf) {
    // The sum is taken in 64 bits because two large int32_t values would overflow. With idx 0, len
    // 100 and capacity 10 the result is empty.
    if (!buf || !buf->data || buf->idx < 0 || buf->len < 0 ||
        static_cast<uint64_t>(buf->idx) + static_cast<uint64_t>(buf->len) > buf->capacity)
        return {};
    return {reinterpret_cast<const uint8_t*>(buf->data) + buf->idx, static_cast<size_t>(buf->len)};
}

// The length of the message framed at the front of `bytes` when all of it is there.
bool complete_message(std::span<const uint8_t> bytes, size_t* len) {
    // *len stays untouched below two bytes, but is set even when the body is still incomplete. The
    // bytes 01 00 announce 256.
    if (bytes.size() < 2) return false;
    *len = static_cast<size_t>(bytes[0] << 8 | bytes[1]);
    return bytes.size() - 2 >= *len;
}

}  // namespace

// Returns 1 if something was answered, 0 if nothing was, -1 on failure. It stops at the first
// query the cache cannot answer and leaves it at the front of buf, so later queries do not
// overtake it.
int dns_tcp_answer_query(byte_buffer* buf, byte_buffer* out) {
    if (!buf || !out) return -1;
    int answered = 0;
    for (;;) {
        const std::span<const uint8_t> bytes = checked_held_bytes(buf);
        size_t len = 0;
        const bool complete = complete_message(bytes, &len);
        // Judged on the prefix alone, before the body has arrived. It also guarantees that the
        // copy below fits into reply.
        if (bytes.size() >= 2 && len > kDnsAnswerCapacity) return -1;
        if (!complete) return answered;

        uint8_t reply[2 + kDnsAnswerCapacity];
        // The cache writes its answer over the query, so it works on a copy and buf keeps the
        // original.
        memcpy(reply + 2, bytes.data() + 2, len);
        size_t reply_len = 0;
        const int r = dns_cache_answer_query(reinterpret_cast<char*>(reply + 2), len, kDnsAnswerCapacity, &reply_len);
        if (r < 0) return -1;
        if (r == 0) return answered;
        dns_write_u16(reply, static_cast<uint16_t>(reply_len));
        const int64_t end = static_cast<int64_t>(out->idx) + out->len;
        if (end + static_cast<int64_t>(reply_len) + 2 > INT32_MAX - 1 ||
            buffer_realloc(out, static_cast<int32_t>(end + reply_len + 2), 0) < 0)
            return -1;
        memcpy(out->data + end, reply, reply_len + 2);
        out->len += static_cast<int32_t>(reply_len + 2);
        // Consumed only once the answer is in out; every earlier return leaves this query in buf.
        buffer_consume(buf, static_cast<int32_t>(len + 2));
        answered = 1;
    }
}

// Only the local span moves on, so the bytes remain in buf for the client.
void dns_tcp_snoop_response(const byte_buffer* buf) {
    std::span<const uint8_t> bytes = checked_held_bytes(buf);
    size_t len = 0;
    while (complete_message(bytes, &len)) {
        dns_cache_snoop_response(reinterpret_cast<const char*>(bytes.data() + 2), len);
        bytes = bytes.subspan(len + 2);
    }
}

// Keeps its place between calls, so a cut may fall inside the prefix. A zero length leads straight
// back to a boundary.
void dns_tcp_position::advance(const char* bytes, size_t n) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes);
    while (n > 0) {
        if (body_left > 0) {
            const size_t take = n < body_left ? n : body_left;
            body_left -= static_cast<uint32_t>(take);
            p += take;
            n -= take;
        } else if (length_have == 0) {
            length_high = *p++;
            --n;
            length_have = 1;
        } else {
            body_left = static_cast<uint32_t>(length_high << 8 | *p++);
            --n;
            length_have = 0;
        }
    }
}
