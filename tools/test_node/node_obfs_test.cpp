/*
 * Checks obfs_server and tls_record_reader from the client's end of the wire. Openings built by
 * http_opening and tls_client_hello are fed to unwrap, whole or in pieces, and the recovered
 * stream and host are compared. The answer tests run unwrap before wrap, because the answer draws
 * on values taken from the opening, such as the session id. Fixed offsets and sizes pin the wire
 * layout, so a change to the layout must change these numbers too.
 */
#include "node_obfs.h"

#include <gtest/gtest.h>

#include "node_test_client.h"
#include "byte_vectors.h"

namespace {

bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }

bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Feeds `wire` in pieces of `piece` bytes; the stream is what came out.
bytes unwrap_in_pieces(obfs_server& node, const bytes& wire, size_t piece, bool* ok) {
    // Both `out` and the node's state carry over between calls, so the pieces join into one
    // stream. Feeding stops at the first false. `piece` must not be 0, or `at` would not advance.
    bytes out;
    *ok = true;
    for (size_t at = 0; at < wire.size() && *ok; at += piece)
        *ok = node.unwrap(std::span(wire).subspan(at, std::min(piece, wire.size() - at)), out);
    return out;
}

TEST(NodeObfs, HttpRequestHeaderIsTakenOffWhereverItIsSplit) {
    const bytes first = counting_bytes(100);
    const bytes wire = concat(concat(text(http_opening("cdn.example.com", 8080, first.size())), first), text("later"));
    // A piece of 1 puts a boundary between any two bytes, including inside the blank line that
    // ends the header.
    for (size_t piece : {1, 7, 100, 4096}) {
        obfs_server node(obfs_kind::http);
        bool ok;
        EXPECT_EQ(unwrap_in_pieces(node, wire, piece, &ok), concat(first, text("later"))) << piece;
        EXPECT_TRUE(ok);
        EXPECT_EQ(node.host(), "cdn.example.com:8080");
    }
}

TEST(NodeObfs, HttpAnswerIsOneSwitchingProtocolsHeaderBeforeTheFirstBytes) {
    obfs_server node(obfs_kind::http);
    bytes ignored;
    // The accept value is computed from the key in this opening, so it has to be taken before
    // anything is wrapped.
    ASSERT_TRUE(node.unwrap(text(http_opening("h", 80, 0)), ignored));
    bytes out;
    node.wrap(bytes{}, out);
    EXPECT_TRUE(out.empty());  // nothing to carry yet, so no answer yet
    // Both calls append to the same `out`, so the comparison also shows that the second one adds
    // no further header.
    node.wrap(text("abc"), out);
    node.wrap(text("def"), out);
    // The accept value of RFC 6455's example key.
    EXPECT_EQ(std::string(out.begin(), out.end()),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\nabcdef");
}

TEST(NodeObfs, MalformedHttpOpeningsAreRefused) {
    // The three-byte case has no line end at all, so the refusal must come from the bytes
    // themselves. The last case is 29 + 8192 = 8221 bytes long, so in pieces of 1024 it passes the
    // limit with the ninth piece.
    struct Case {
        const char* name;
        std::string wire;
    } cases[] = {
        {"not HTTP/1.1", "POST / HTTP/1.0\r\nHost: h\r\n\r\n"},
        {"no method (refused before the header ends)", "\x16\x03\x01"},
        {"no Host line", "POST / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"},
        {"header line without colon", "POST / HTTP/1.1\r\nHost: h\r\nbroken\r\n\r\n"},
        {"no blank line within the limit", "POST / HTTP/1.1\r\nHost: h\r\nX: " + std::string(kMaxHttpRequestHeader, 'a')},
    };
    for (const auto& c : cases) {
        obfs_server node(obfs_kind::http);
        bool ok;
        unwrap_in_pieces(node, text(c.wire), 1024, &ok);
        EXPECT_FALSE(ok) << c.name;
    }
}

TEST(NodeObfs, ClientHelloCarriesTheFirstBytesAndRecordsFollowSplitAnywhere) {
    const bytes first = counting_bytes(100);
    const bytes hello = tls_client_hello(first, "cdn.ex.com");
    ASSERT_EQ(hello.size(), 327u);  // 217 + n + h for n = 100, h = 10
    // The lengths nest: the record counts 327 - 5 = 322 bytes, the handshake 322 - 4 = 318, and
    // the extensions everything from offset 138, 327 - 138 = 189.
    EXPECT_EQ(hello[3] << 8 | hello[4], 322);
    EXPECT_EQ(hello[7] << 8 | hello[8], 318);
    EXPECT_EQ(hello[136] << 8 | hello[137], 189);

    // A record header split as 17 | 03 03 00 | 05, its body, and an empty record.
    const bytes records = {0x17, 0x03, 0x03, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0x17, 0x03, 0x03, 0x00, 0x00};
    // With 200, the second piece holds the last 127 bytes of the hello and both records, so unwrap
    // must switch from opening to records within one call.
    for (size_t piece : {1, 3, 200, 4096}) {
        obfs_server node(obfs_kind::tls);
        bool ok;
        EXPECT_EQ(unwrap_in_pieces(node, concat(hello, records), piece, &ok), concat(first, text("hello"))) << piece;
        EXPECT_TRUE(ok);
        EXPECT_EQ(node.host(), "cdn.ex.com");
    }
}

TEST(NodeObfs, MalformedTlsOpeningsAndRecordsAreRefused) {
    const bytes hello = tls_client_hello(counting_bytes(10), "h");
    bytes not_handshake = hello;
    not_handshake[0] = 0x17;
    bytes no_ticket = hello;
    no_ticket[138 + 1] = 0x24;  // the session-ticket extension becomes another one
    bytes bad_length = hello;
    // Here the hello is 217 + 10 + 1 = 228 bytes and its handshake length 219; flipping the low
    // bit makes it 218.
    bad_length[8] ^= 1;  // handshake length no longer matches the record
    // The last two cases begin with a good hello, so it is the record that fails. 0x4001 is 16385,
    // one above the limit, and no body follows, so the header alone must be refused.
    struct Case {
        const char* name;
        bytes wire;
    } cases[] = {
        {"first record not a handshake", not_handshake},
        {"no session ticket", no_ticket},
        {"inconsistent handshake length", bad_length},
        {"record type other than application data", concat(hello, {0x15, 0x03, 0x03, 0x00, 0x01, 0x00})},
        {"record longer than 16384 bytes", concat(hello, {0x17, 0x03, 0x03, 0x40, 0x01})},
    };
    for (const auto& c : cases) {
        obfs_server node(obfs_kind::tls);
        bool ok;
        unwrap_in_pieces(node, c.wire, c.wire.size(), &ok);
        EXPECT_FALSE(ok) << c.name;
    }
}

TEST(NodeObfs, TlsAnswerIsServerHelloChangeCipherSpecAndHandshakeRecordThenRecords) {
    obfs_server node(obfs_kind::tls);
    bytes ignored;
    const bytes hello = tls_client_hello(counting_bytes(10), "h");
    ASSERT_TRUE(node.unwrap(hello, ignored));

    const bytes data = counting_bytes(40000);
    bytes out;
    node.wrap(std::span(data).first(50), out);
    // 107 is 96 bytes of ServerHello record (5 + 0x5b), 6 of ChangeCipherSpec and the 5-byte
    // header of the handshake record that carries the data.
    ASSERT_EQ(out.size(), 107u + 50);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 6), (bytes{0x16, 0x03, 0x03, 0x00, 0x5b, 0x02}));
    // The session id length follows 5 bytes of record header, 4 of handshake header, 2 of version
    // and 32 of random: offset 43.
    EXPECT_EQ(out[43], 0x20);
    EXPECT_EQ(bytes(out.begin() + 44, out.begin() + 76), bytes(hello.begin() + 44, hello.begin() + 76))
        << "the session id is echoed";
    EXPECT_EQ(bytes(out.begin() + 96, out.begin() + 105), (bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03}));
    EXPECT_EQ(out[105] << 8 | out[106], 50);
    EXPECT_EQ(bytes(out.begin() + 107, out.end()), bytes(data.begin(), data.begin() + 50));

    // Later bytes go out as application-data records of at most 16384 bytes.
    out.clear();
    node.wrap(std::span(data).subspan(50), out);
    // The reader accepts application-data records alone, which is why the answer was cleared from
    // `out` first.
    tls_record_reader reader;
    bytes joined;
    ASSERT_TRUE(reader.read(out, joined));
    EXPECT_EQ(joined, bytes(data.begin() + 50, data.end()));
    EXPECT_EQ(out.size(), 39950u + 3 * 5);  // 16384 + 16384 + 7182
}

}  // namespace
