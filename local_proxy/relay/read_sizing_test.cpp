// Read sizes by route and the footprint of relay buffers: a full read grows a
// buffer to its direction's read size, a drained one returns to its starting
// size, and a read towards the node, once sealed and wrapped, still fits one
// TLS-like record.
#include "relay/read_sizing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/aead_cipher.h"
#include "crypto/cipher_suite.h"
#include "obfs/tls_obfs.h"
#include "relay/server_header.h"

namespace {

struct owned {
    byte_buffer b{};
    explicit owned(uint32_t capacity) { buffer_alloc(&b, capacity, 0); }
    ~owned() { buffer_free(&b); }
};

TEST(ReadSizing, NodeReadMaxLeavesRoomForHeaderAndSealing) {
    const struct {
        int32_t unit;
        size_t header;
        size_t seal;
        int32_t expect;
    } cases[] = {
        {kLargeRead, 0, 0, 65536},         // direct-like: the whole large read
        {1 << 20, 0, 0, 65536},            // no unit is read past 64 KiB
        {16384, 0, 34, 16350},             // a record, one AEAD chunk
        {16384, 300, 34, 16050},           // the header still in front
        {16384, 300, 0, 16084},            // stream cipher: nothing per chunk
        {10, 20, 34, 1},                   // never a zero-length read
    };
    for (const auto& c : cases)
        EXPECT_EQ(node_read_max(c.unit, c.header, c.seal), c.expect) << c.unit << " " << c.header << " " << c.seal;
}

TEST(ReadSizing, FullReadGrowsToTheReadSizeAndDrainedBufferShrinks) {
    owned o(kTcpBufferSize);
    byte_buffer* b = &o.b;
    EXPECT_EQ(read_room(b, kLargeRead), 2048u);
    b->len = 1000;
    grow_after_full_read(b, 1000, 2048, kLargeRead);  // partial: stays
    EXPECT_EQ(b->capacity, 2048u);
    EXPECT_EQ(read_room(b, kLargeRead), 1048u);
    b->len = 2048;
    grow_after_full_read(b, 1048, 1048, kLargeRead);  // filled: grows at once to the read size
    EXPECT_EQ(b->capacity, 65536u);
    shrink_when_drained(b);  // still holding bytes
    EXPECT_EQ(b->capacity, 65536u);
    b->len = 0;
    EXPECT_EQ(read_room(b, 16000), 16000u);  // the route's size, not the block's
    shrink_when_drained(b);
    EXPECT_EQ(b->capacity, 2048u);
    EXPECT_EQ(read_room(b, kLargeRead), 2048u);
}

// The header (longest user text, a 255-byte name) and the first read, then a
// later read, each sealed and wrapped exactly as the relay does: every record
// body is at most 16384 bytes, and the read size fills it.
TEST(ReadSizing, NodeReadsFillOneTlsRecordAfterSealing) {
    for (const char* method : {"xchacha20-ietf-poly1305", "salsa20"}) {
        cipher_suite* suite = crypto_init("sizing", method);
        ASSERT_NE(suite, nullptr);
        const size_t seal = suite->params->tag_len > 0 ? kAeadChunkOverhead : 0;
        const obfs_plugin plugin = *bind_obfs_plugin("tls", "cdn.example", "/", "GET", 443);
        obfs_state obfs;
        cipher_state enc;
        suite->ctx_init(suite->params, &enc, true);

        owned header(kTcpBufferSize);
        const std::string user(255, 'u');
        ASSERT_GT(build_server_header(user, "pw", node_address_name(std::string(255, 'n'), 443), &header.b), 0);
        ASSERT_EQ(suite->encrypt(&header.b, &enc, kTcpBufferSize), kCipherOk);

        for (int unit = 0; unit < 2; ++unit) {
            const bool first = unit == 0;
            const int32_t n = node_read_max(tls_request_room(plugin, &obfs), first ? header.b.len : 0, seal);
            owned data(static_cast<uint32_t>(n));
            memset(data.b.data, 'd', static_cast<size_t>(n));
            data.b.len = n;
            ASSERT_EQ(suite->encrypt(&data.b, &enc, kTcpBufferSize), kCipherOk);
            if (first) {
                ASSERT_GE(buffer_prepend(&data.b, &header.b, kTcpBufferSize), 0);
            }
            ASSERT_GT(plugin.wrap_request(&data.b, kTcpBufferSize, &obfs), 0);
            const auto* p = reinterpret_cast<const uint8_t*>(data.b.data + data.b.idx);
            const int body = p[3] << 8 | p[4];
            EXPECT_EQ(body, 16384) << method << (first ? " hello" : " record");
            EXPECT_EQ(data.b.len, body + 5) << method;
        }
        suite->ctx_release(&enc);
        crypto_free(suite);
    }
}

}  // namespace
