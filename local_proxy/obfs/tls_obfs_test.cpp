#include "obfs/tls_obfs.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>

#include "obfs_test_support.h"
#include "text.h"

namespace {

std::string unhex(std::string_view text) {
    const auto b = from_hex(text);
    return {b.begin(), b.end()};
}

std::string be16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

std::string counting(unsigned char from, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(from + i);
    return s;
}

obfs_plugin tls_plugin(std::string host = "abcdefghij") {
    return *bind_obfs_plugin("tls", std::move(host), "/", "POST", 443);
}

// The node's 107-byte answer prefix announcing a first record of `first_len` bytes.
std::string answer_prefix(size_t first_len) {
    return "\x16\x03\x03" + be16(91) + std::string(91, '\x5e') + unhex("14 03 03 00 01 01") + "\x16\x03\x03" +
           be16(first_len);
}

std::string record(const std::string& body) { return "\x17\x03\x03" + be16(body.size()) + body; }

class TlsObfs : public repeatable_randomness {};

TEST_F(TlsObfs, ClientHelloCarriesTheFirstCiphertextByteForByte) {
    const std::string data = counting(0x80, 100);
    owned_text_buffer buf(data, 3);
    obfs_state state;
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    const int rc = tls_plugin().wrap_request(&buf.b, 2048, &state);
    const uint32_t after = static_cast<uint32_t>(time(nullptr));

    const std::string expect =
        unhex("16 0301 0142  01 00 013e  0303") + "TIME" + counting(0, 28) + "\x20" + counting(28, 32) +
        unhex("0038 c02c c030 009f cca9 cca8 ccaa c02b c02f 009e c024 c028 006b c023 c027 0067 c00a"
              "     c014 0039 c009 c013 0033 009d 009c 003d 003c 0035 002f 00ff"
              "01 00  00bd  0023 0064") +
        data + unhex("0000 000f 000d 00 000a") + "abcdefghij" +
        unhex("000b 0004 03 01 00 02  000a 000a 0008 001d 0017 0019 0018"
              "000d 0020 001e 0601 0602 0603 0501 0502 0503 0401 0402 0403 0301 0302 0303 0201 0202 0203"
              "0016 0000  0017 0000");
    ASSERT_EQ(expect.size(), 327u);
    ASSERT_EQ(rc, 327);
    std::string got = buf.held();
    ASSERT_EQ(got.size(), 327u);
    const auto* t = reinterpret_cast<const unsigned char*>(got.data() + 11);
    const uint32_t stamp = uint32_t{t[0]} << 24 | t[1] << 16 | t[2] << 8 | t[3];
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    got.replace(11, 4, "TIME");
    EXPECT_EQ(got, expect);
    EXPECT_EQ(state.send_stage, 1);
}

TEST_F(TlsObfs, LaterWritesBecomeOneApplicationDataRecordEach) {
    const obfs_plugin p = tls_plugin();
    obfs_state state;
    owned_text_buffer first("x");
    ASSERT_GT(p.wrap_request(&first.b, 2048, &state), 0);
    for (const std::string& data : {std::string("hello"), std::string(2100, 'z'), std::string()}) {
        owned_text_buffer buf(data);
        EXPECT_EQ(p.wrap_request(&buf.b, 2048, &state), static_cast<int>(data.size() + 5));
        EXPECT_EQ(buf.held(), record(data));
    }

    // Off, or without a state: unchanged, nothing to send besides; past stage 1: as it is.
    obfs_state off;
    off.send_stage = -1;
    owned_text_buffer buf("plain");
    EXPECT_EQ(p.wrap_request(&buf.b, 2048, &off), 0);
    EXPECT_EQ(p.wrap_request(&buf.b, 2048, nullptr), 0);
    EXPECT_EQ(buf.held(), "plain");
    obfs_state later;
    later.send_stage = 2;
    EXPECT_EQ(p.wrap_request(&buf.b, 2048, &later), 5);
    EXPECT_EQ(buf.held(), "plain");
}

// The room the relay reads by fills a record body to exactly 16384 bytes:
// the hello (its own fields and the host included) and every later record.
TEST_F(TlsObfs, RequestRoomFillsOneRecordExactly) {
    for (const std::string host : {"abcdefghij", ""}) {
        const obfs_plugin p = tls_plugin(host);
        obfs_state state;
        const int32_t first = tls_request_room(p, &state);
        owned_text_buffer hello(std::string(static_cast<size_t>(first), 'h'));
        ASSERT_EQ(p.wrap_request(&hello.b, 2048, &state), 16384 + 5) << host;
        EXPECT_EQ(hello.held().substr(3, 2), be16(16384)) << host;
        const int32_t later = tls_request_room(p, &state);
        EXPECT_EQ(later, 16384);
        owned_text_buffer data(std::string(static_cast<size_t>(later), 'd'));
        ASSERT_EQ(p.wrap_request(&data.b, 2048, &state), 16384 + 5);
        EXPECT_EQ(data.held().substr(3, 2), be16(16384));
    }
}

TEST_F(TlsObfs, FailedWrapSendsNothingUnwrapped) {
    {
        fail_random_source();
        owned_text_buffer buf("ciphertext");
        obfs_state state;
        EXPECT_EQ(tls_plugin().wrap_request(&buf.b, 2048, &state), kObfsError);
        EXPECT_EQ(buf.held(), "ciphertext");
        EXPECT_EQ(state.send_stage, 0);
    }
    SetUp();
    // A hello or a record whose 16-bit record length would overflow: the
    // largest that fits has length ffff, one byte more is refused.
    const size_t largest_hello_data = 0xffff + 5 - 217 - 10;  // with the 10-character host
    const struct {
        int32_t stage;
        size_t size;
        bool fits;
    } sizes[] = {
        {0, largest_hello_data, true}, {0, largest_hello_data + 1, false}, {0, 65536, false},
        {1, 0xffff, true},             {1, 0xffff + 1, false},
    };
    for (const auto& s : sizes) {
        owned_text_buffer buf(std::string(s.size, 'b'));
        obfs_state state;
        state.send_stage = s.stage;
        const int rc = tls_plugin().wrap_request(&buf.b, 2048, &state);
        if (s.fits) {
            EXPECT_EQ(rc, 0xffff + 5) << s.stage << " " << s.size;
            EXPECT_EQ(buf.held().substr(3, 2), be16(0xffff)) << s.stage << " " << s.size;
        } else {
            EXPECT_EQ(rc, kObfsError) << s.stage << " " << s.size;
            EXPECT_EQ(buf.held().size(), s.size) << s.stage;
        }
        EXPECT_EQ(state.send_stage, s.fits ? 1 : s.stage) << s.stage << " " << s.size;
    }
}

// Feeds one read to the unwrapper; returns its result and leaves the plaintext in `out`.
int feed(const obfs_plugin& p, obfs_state& state, const std::string& read, std::string& out) {
    owned_text_buffer buf(read, 0, 2048);
    const int rc = p.unwrap_response(&buf.b, 2048, &state);
    out = buf.held();
    return rc;
}

TEST_F(TlsObfs, NodeAnswerIsReducedToTheCiphertext) {
    const obfs_plugin p = tls_plugin();
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        int last_rc;
        std::string plaintext;  // of all reads together
    } cases[] = {
        {"first record complete", {answer_prefix(50) + std::string(50, 'a')}, 0, std::string(50, 'a')},
        {"first record split, then a record",
         {answer_prefix(300) + std::string(200, 'a'), std::string(100, 'b') + record("ccc")}, 0,
         std::string(200, 'a') + std::string(100, 'b') + "ccc"},
        {"records behind the first in one read", {answer_prefix(2) + "aa" + record("bbb") + record("cc")}, 0,
         "aabbbcc"},
        {"header split 17 | 03 03 00 | 05",
         {answer_prefix(1) + "a", "\x17", unhex("03 03 00"), "\x05", "12345"}, 0, "a12345"},
        {"empty record", {answer_prefix(1) + "a" + record("") + record("b")}, 0, "ab"},
        {"16384-byte record announced", {answer_prefix(0) + "\x17\x03\x03" + be16(16384)}, 0, ""},
        {"16385-byte record announced", {answer_prefix(0) + "\x17\x03\x03" + be16(16385)}, kObfsError, ""},
        {"first byte not 0x16", {"\x15" + answer_prefix(1).substr(1) + "a"}, kObfsError, ""},
        {"96 bytes", {answer_prefix(1).substr(0, 96)}, kObfsMoreInput, ""},
        {"97 bytes, wrong first byte", {std::string(97, '\x17')}, kObfsError, ""},
        {"exactly the prefix", {answer_prefix(0)}, kObfsMoreInput, ""},
        {"bad record version", {answer_prefix(0) + unhex("17 03 01 00 01") + "a"}, kObfsError, ""},
        {"not application data", {answer_prefix(0) + unhex("15 03 03 00 02 02 28")}, kObfsError, ""},
    };
    for (const auto& c : cases) {
        obfs_state state;
        std::string all, out;
        int rc = 0;
        for (const auto& read : c.reads) {
            rc = feed(p, state, read, out);
            if (rc != 0) break;
            all += out;
        }
        EXPECT_EQ(rc, c.last_rc) << c.name;
        if (c.last_rc == 0) {
            EXPECT_EQ(all, c.plaintext) << c.name;
        }
    }
}

TEST_F(TlsObfs, FirstRecordStateAfterTheAnswer) {
    const obfs_plugin p = tls_plugin();
    std::string out;
    obfs_state whole;
    ASSERT_EQ(feed(p, whole, answer_prefix(50) + std::string(50, 'a'), out), 0);
    EXPECT_EQ(out.size(), 50u);
    EXPECT_EQ(whole.tls->header_pos, 0);
    EXPECT_EQ(whole.recv_stage, 1);

    obfs_state part;
    ASSERT_EQ(feed(p, part, answer_prefix(300) + std::string(200, 'a'), out), 0);
    EXPECT_EQ(out.size(), 200u);
    EXPECT_EQ(part.tls->header_pos, -100);

    // A first record beyond the reach of a 16-bit position is still followed.
    obfs_state large;
    ASSERT_EQ(feed(p, large, answer_prefix(65535) + "a", out), 0);
    EXPECT_EQ(large.tls->header_pos, -65534);

    obfs_state off;
    off.recv_stage = -1;
    EXPECT_EQ(feed(p, off, "raw", out), 0);
    EXPECT_EQ(out, "raw");
    owned_text_buffer raw("raw");
    EXPECT_EQ(p.unwrap_response(&raw.b, 2048, nullptr), 0);
    EXPECT_EQ(raw.held(), "raw");
}

TEST_F(TlsObfs, AnySplitOfTheNodeStreamYieldsTheSamePlaintext) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 200; ++round) {
        // The node's stream: answer prefix, first record body, then records of all sizes.
        std::string plain = std::string(1 + rng() % 3000, 'f');
        std::string stream = answer_prefix(plain.size()) + plain;
        for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) {
            const size_t len = rng() % 4 == 0 ? rng() % 6 : rng() % 16385;
            std::string body;
            for (size_t k = 0; k < len; ++k) body += static_cast<char>(rng());
            plain += body;
            stream += record(body);
        }
        // The first read must hold the 107-byte prefix and at least one more byte.
        const obfs_plugin p = tls_plugin();
        obfs_state state;
        std::string got, out;
        size_t at = 0;
        while (at < stream.size()) {
            size_t n = 1 + rng() % (rng() % 2 ? 8 : 3000);
            if (at == 0) n = std::max<size_t>(n, 108);
            n = std::min(n, stream.size() - at);
            ASSERT_EQ(feed(p, state, stream.substr(at, n), out), 0) << "round " << round << " at " << at;
            got += out;
            at += n;
        }
        ASSERT_EQ(got, plain) << "round " << round;
    }
}

}  // namespace
