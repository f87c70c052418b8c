// The TCP and UDP framing of both ciphers, checked against wires built with
// libsodium (the HKDF subkey comes from hkdf_sha1, which the published vectors
// cover).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/cipher_suite.h"
#include "crypto_test_util.h"
#include "crypto/key_derivation.h"

namespace {

// The password shapes only the derived key; the oracles read that key from the suite's params, so
// no expected byte below depends on this text.
constexpr const char* kPassword = "framing-test";
constexpr const char* kStream = "salsa20";
constexpr const char* kAead = "xchacha20-ietf-poly1305";
// Stands for "up to the end" both as a slice bound and as a read size.
constexpr size_t kRest = SIZE_MAX;

bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }
bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// An end past the data is clamped, which is what makes kRest work, but the start is not, so from
// must be at most b.size().
bytes slice(const bytes& b, size_t from, size_t to = kRest) {
    if (to > b.size()) to = b.size();
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}
std::vector<size_t> ones(size_t n) { return std::vector<size_t>(n, 1); }
std::vector<int> repeat(int code, size_t n) { return std::vector<int>(n, code); }
// Joins expected code lists: repeat(-1, 8) + repeat(0, 43) describes 51 one-byte reads.
template <class T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A TCP direction or UDP packet of the stream cipher: IV, then the data XORed
// from stream byte 0.
bytes stream_wire(const cipher_params* p, const bytes& iv, const bytes& data) {
    bytes c(data.size());
    // libsodium starts at key-stream block 0, so this oracle covers a whole direction at once and
    // cannot resume in the middle of one.
    crypto_stream_salsa20_xor(c.data(), data.data(), data.size(), iv.data(), p->key);
    return cat(iv, c);
}

bytes aead_subkey(const cipher_params* p, const bytes& salt) {
    // Spelled as characters so that sizeof gives 9; a string literal would add its terminating
    // zero to the HKDF info and change the subkey.
    static const uint8_t info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
    bytes k(32);
    EXPECT_EQ(hkdf_sha1(salt.data(), salt.size(), p->key, 32, info, sizeof info, k.data(), k.size()), 0);
    return k;
}

// Appends the 16-byte tag and steps the nonce, so successive calls with the same nonce variable
// must follow the order of the wire.
bytes seal(const bytes& subkey, bytes& nonce, const bytes& m) {
    bytes c(m.size() + 16);
    crypto_aead_xchacha20poly1305_ietf_encrypt(c.data(), nullptr, m.data(), m.size(), nullptr, 0, nullptr,
                                               nonce.data(), subkey.data());
    sodium_increment(nonce.data(), nonce.size());
    return c;
}

// A UDP packet of the AEAD cipher: salt, then the payload sealed under the
// zero nonce.
bytes aead_packet(const cipher_params* p, const bytes& salt, const bytes& payload) {
    // A throwaway copy, because seal increments the nonce it is given.
    bytes zero_nonce(24, 0);
    return cat(salt, seal(aead_subkey(p, salt), zero_nonce, payload));
}

// The length is kept apart from payload.size() so that a test can seal a field that disagrees with
// the payload, such as 0x4000 in front of 43 bytes.
struct chunk {
    uint16_t length_field;
    bytes payload;
};

// A TCP direction of the AEAD cipher: salt, then each chunk's sealed length
// field and sealed payload.
bytes aead_wire(const cipher_params* p, const bytes& salt, const std::vector<chunk>& chunks) {
    const bytes subkey = aead_subkey(p, salt);
    // One nonce runs through the whole direction and each chunk uses two values: chunk 0 takes 0
    // and 1, chunk 1 takes 2 and 3. The salt goes out unsealed.
    bytes nonce(24, 0), w = salt;
    for (const chunk& c : chunks) {
        // High byte first: a length of 300 is sealed as 0x01 0x2C. The two bytes become 18 with
        // their tag, so a chunk costs 34 bytes beyond its payload.
        w = cat(w, seal(subkey, nonce, {static_cast<uint8_t>(c.length_field >> 8), static_cast<uint8_t>(c.length_field)}));
        w = cat(w, seal(subkey, nonce, c.payload));
    }
    return w;
}

// Splits data the way the encryptor is expected to: 40000 bytes give 16383, 16383 and 7234. Empty
// data gives no chunk at all.
std::vector<chunk> chunks_of(const bytes& data) {
    std::vector<chunk> out;
    for (size_t at = 0; at < data.size(); at += 16383) {
        const bytes part = slice(data, at, at + 16383);
        out.push_back({static_cast<uint16_t>(part.size()), part});
    }
    return out;
}

// Holds one suite per cipher under the same password, plus a fixed IV and salt for wires the tests
// build themselves. Encryption draws its own random IV or salt, so those tests must take it from
// the state or the output instead.
class Framing : public testing::Test {
protected:
    void SetUp() override { require_sodium(); }
    ~Framing() override {
        // crypto_free accepts null, so a suite that failed to initialise does not break the
        // teardown.
        crypto_free(stream);
        crypto_free(aead);
    }
    // Comparing through string_view matches the text of the name, not its address.
    const cipher_suite* suite(std::string_view method) const { return method == kStream ? stream : aead; }

    // One code per read, in order; output gathers only what reads with kCipherOk produced.
    struct fed {
        std::vector<int> codes;
        bytes output;
    };
    // Decrypts the wire as a relay reads it, in pieces of the given sizes.
    fed feed(const cipher_suite* s, const bytes& wire, const std::vector<size_t>& reads) const {
        // One state serves all the reads, while each read gets a fresh buffer. Whatever decrypt
        // needs later must therefore survive in the state. Feeding goes on after an error, and
        // wire bytes beyond the listed reads are not fed.
        cipher_state st;
        s->ctx_init(s->params, &st, false);
        fed f;
        size_t at = 0;
        for (size_t n : reads) {
            // kRest is passed on unchanged because at + SIZE_MAX would wrap around once at is
            // above zero. A size of 0 makes an empty read.
            const bytes piece = slice(wire, at, n == kRest ? kRest : at + n);
            at += piece.size();
            owned_buffer b(piece);
            const int r = s->decrypt(&b.b, &st, 2048);
            f.codes.push_back(r);
            if (r == kCipherOk) {
                f.output = cat(f.output, b.held());
            } else {
                EXPECT_EQ(b.b.len, 0) << "code " << r << " must leave no output";
            }
        }
        s->ctx_release(&st);
        return f;
    }
    // Encrypts each piece in turn; returns the concatenated output and the
    // state's IV or salt.
    std::pair<bytes, bytes> encrypt(const cipher_suite* s, const std::vector<bytes>& pieces,
                                    std::vector<size_t>* sizes = nullptr) const {
        cipher_state st;
        s->ctx_init(s->params, &st, true);
        bytes out;
        for (const bytes& piece : pieces) {
            owned_buffer b(piece);
            EXPECT_EQ(s->encrypt(&b.b, &st, 2048), kCipherOk);
            if (sizes) sizes->push_back(b.held().size());
            out = cat(out, b.held());
        }
        // The random IV or salt has to come from the state, as an AEAD direction that sent nothing
        // has no salt in its output. The oracles need it to rebuild the same wire.
        const bytes iv = s == stream ? bytes(st.nonce, st.nonce + 8) : bytes(st.salt, st.salt + 32);
        s->ctx_release(&st);
        return {out, iv};
    }

    cipher_suite* stream = crypto_init(kPassword, kStream);
    cipher_suite* aead = crypto_init(kPassword, kAead);
    const bytes msg = text("the quick brown fox jumps over the lazy dog");
    const bytes iv = from_hex("1112131415161718");
    const bytes salt = from_hex("2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40");
};

TEST_F(Framing, DecryptEdgeCases) {
    // The message is 43 bytes, so this wire has 51 bytes and the next one 109.
    const bytes sw = stream_wire(stream->params, iv, msg);  // 8 + 43
    const bytes aw = aead_wire(aead->params, salt, chunks_of(msg));  // 32 + 18 + 43 + 16
    // The same message as two chunks of 54 and 57 bytes, so a read of 32 + 54 + 5 bytes holds the
    // salt, the first chunk and 5 bytes of the second.
    const bytes aw2 = aead_wire(aead->params, salt, {{20, slice(msg, 0, 20)}, {23, slice(msg, 20)}});
    // Codes are listed per read: 0 is kCipherOk, -1 kCipherNeedMore, -2 kCipherError. A read that
    // only completes the IV or salt still expects -1, as it yields no data. Only the low 14 bits
    // of a length count: 0x4000 & 0x3FFF is 0 and refused, 0xC001 & 0x3FFF is 1. After a first
    // read of 8 + 37 bytes the stream cipher must resume at key-stream byte 37, inside the first
    // 64-byte block.
    const struct {
        const char* name;
        const char* method;
        bytes wire;
        std::vector<size_t> reads;
        std::vector<int> codes;
        bytes output;
    } cases[] = {
        {"stream, one read", kStream, sw, {kRest}, {0}, msg},
        {"stream, byte at a time", kStream, sw, ones(sw.size()), repeat(-1, 8) + repeat(0, 43), msg},
        {"stream, IV over three reads", kStream, sw, {3, 3, 2, kRest}, {-1, -1, -1, 0}, msg},
        {"stream, split IV then IV end and data together", kStream, sw, {5, kRest}, {-1, 0}, msg},
        {"stream, empty reads after the IV and at the end", kStream, sw, {8, 0, kRest, 0}, {-1, -1, 0, -1}, msg},
        {"stream, key stream continues mid-block", kStream, sw, {8 + 37, kRest}, {0, 0}, msg},
        {"aead, one read", kAead, aw, {kRest}, {0}, msg},
        {"aead, byte at a time", kAead, aw, ones(aw.size()), repeat(-1, aw.size() - 1) + std::vector<int>{0}, msg},
        {"aead, bare salt then one byte then the rest", kAead, aw, {32, 1, kRest}, {-1, -1, 0}, msg},
        {"aead, sealed length complete but payload not", kAead, aw, {32 + 18 + 1, kRest}, {-1, 0}, msg},
        {"aead, two chunks in one read", kAead, aw2, {kRest}, {0}, msg},
        {"aead, read ends inside the second chunk", kAead, aw2, {32 + 54 + 5, kRest}, {0, 0}, msg},
        {"aead, length field 0x4000 reads as 0 and is refused", kAead, aead_wire(aead->params, salt, {{0x4000, msg}}),
         {kRest}, {-2}, {}},
        {"aead, length field 0xC001 reads as 1", kAead, aead_wire(aead->params, salt, {{0xC001, text("x")}}),
         {kRest}, {0}, text("x")},
        {"aead, a good chunk then a zero length: nothing of the read is given", kAead,
         cat(aead_wire(aead->params, salt, {{43, msg}, {0, {}}}), {0}), {kRest}, {-2}, {}},
    };
    for (const auto& c : cases) {
        const fed f = feed(suite(c.method), c.wire, c.reads);
        // Comparing whole vectors also pins down at which read the data appears, not just that it
        // appears.
        EXPECT_EQ(f.codes, c.codes) << c.name;
        EXPECT_EQ(f.output, c.output) << c.name;
    }
}

TEST_F(Framing, AnyFlippedByteGivesMinusTwoAndNoOutput) {
    // Two chunks in a single read, so a flip in the second one must also hold back the 20 good
    // bytes of the first. A flip in the salt changes the subkey, and the first tag then fails.
    const bytes aw = aead_wire(aead->params, salt, {{20, slice(msg, 0, 20)}, {23, slice(msg, 20)}});
    for (size_t at = 0; at < aw.size(); ++at) {
        bytes bad = aw;
        bad[at] ^= 0x40;
        const fed f = feed(aead, bad, {kRest});
        // feed itself checks that a refused read leaves the buffer empty.
        ASSERT_EQ(f.codes, std::vector<int>{-2}) << "byte " << at;
    }
    const bytes packet = aead_packet(aead->params, salt, msg);
    for (size_t at = 0; at < packet.size(); ++at) {
        bytes bad = packet;
        bad[at] ^= 0x01;
        owned_buffer b(bad);
        ASSERT_EQ(aead->decrypt_all(&b.b, aead->params, 2048), kCipherError) << "byte " << at;
        ASSERT_EQ(b.b.len, 0);
    }
}

TEST_F(Framing, KeyStreamAndChunksContinueAcrossEverySplit) {
    // 300 bytes span four full 64-byte key-stream blocks and 44 bytes of a fifth, so the splits
    // fall both on block boundaries and inside blocks.
    const bytes m = random_data(300);
    const bytes sw = stream_wire(stream->params, iv, m);
    const bytes aw = aead_wire(aead->params, salt, {{100, slice(m, 0, 100)}, {200, slice(m, 100)}});
    // The bounds are inclusive, so the first or the second read is empty at the two ends. Codes
    // are left unchecked here because they vary with the split; only the joined plaintext must
    // match.
    for (size_t split = 0; split <= sw.size(); ++split) {
        const fed f = feed(stream, sw, {split, kRest});
        ASSERT_EQ(f.output, m) << "stream decrypt split at " << split;
    }
    for (size_t split = 0; split <= aw.size(); ++split) {
        const fed f = feed(aead, aw, {split, kRest});
        ASSERT_EQ(f.output, m) << "aead decrypt split at " << split;
    }
    for (size_t split = 0; split <= m.size(); ++split) {
        const bytes a = slice(m, 0, split), b = slice(m, split);
        // The stream wire must not depend on the split, since the IV goes out once and the key
        // stream runs on across calls.
        const auto [out, stream_iv] = encrypt(stream, {a, b});
        ASSERT_EQ(out, stream_wire(stream->params, stream_iv, m)) << "stream encrypt split at " << split;
        const auto [sealed, aead_salt] = encrypt(aead, {a, b});
        std::vector<chunk> chunks;
        // For the AEAD cipher the split shows in the wire, as each non-empty call starts its own
        // chunk. Split 120 gives chunks of 120 and 180 bytes; an empty part adds none.
        for (const bytes& part : {a, b})
            if (!part.empty()) chunks.push_back({static_cast<uint16_t>(part.size()), part});
        ASSERT_EQ(sealed, aead_wire(aead->params, aead_salt, chunks)) << "aead encrypt split at " << split;
    }
}

// Reads of any size over a direction of large and small chunks: the
// plaintext comes out whole and in order; a read that starts on a chunk
// boundary is opened in its own block; between reads at most one incomplete
// chunk waits aside, and once the wire ends at a chunk boundary nothing does.
TEST_F(Framing, AeadKeepsOnlyAnIncompleteChunkAside) {
    std::vector<chunk> chunks;
    bytes all;
    // Largest chunks alternate with tiny ones, so a long read can end one chunk, hold several
    // whole ones and begin another. The wire comes to 71207 bytes.
    for (size_t n : {16383, 1, 5000, 16383, 300, 16383, 34, 16383, 2}) {
        chunks.push_back({static_cast<uint16_t>(n), random_data(n)});
        all = cat(all, chunks.back().payload);
    }
    const bytes wire = aead_wire(aead->params, salt, chunks);
    for (int round = 0; round < 14; ++round) {
        cipher_state st;
        aead->ctx_init(aead->params, &st, false);
        bytes out;
        for (size_t at = 0; at < wire.size();) {
            // The first two rounds read at most 300 bytes, so a largest chunk of 16417 wire bytes
            // needs at least 55 reads. Later rounds may take nearly the whole wire at once.
            const size_t most = round < 2 ? 300 : 70000;
            // randombytes_uniform returns 0 to most - 1, so adding 1 rules out an empty read and
            // the loop moves on each time.
            const size_t n = std::min<size_t>(1 + randombytes_uniform(static_cast<uint32_t>(most)), wire.size() - at);
            owned_buffer b(slice(wire, at, at + n));
            at += n;
            // Must be sampled before decrypt changes the state. Salt handled and nothing pending
            // means that this read starts on a chunk boundary; the data pointer saved next then
            // has to be unchanged afterwards.
            const bool nothing_waiting = st.init > 0 && !st.pending;
            const char* block = b.b.data;
            const int r = aead->decrypt(&b.b, &st, 2048);
            ASSERT_NE(r, kCipherError) << "round " << round << " at " << at;
            if (r == kCipherOk) out.insert(out.end(), b.b.data + b.b.idx, b.b.data + b.b.idx + b.b.len);
            if (nothing_waiting) {
                EXPECT_EQ(b.b.data, block) << "round " << round << " at " << at;
            }
            // A pending buffer must not linger empty, and it stays below 34 + 16383 bytes because
            // a chunk of that size is complete and should have been opened.
            if (st.pending) {
                EXPECT_GT(st.pending->len, 0);
                EXPECT_LT(st.pending->len, 34 + 16383) << "round " << round << " at " << at;
            }
        }
        EXPECT_EQ(out, all) << "round " << round;
        EXPECT_EQ(st.pending, nullptr) << "round " << round;
        aead->ctx_release(&st);
    }
}

TEST_F(Framing, EncryptOutputSizesAndLongInputs) {
    // Sizes are per call. 100 bytes sealed first give 32 + 18 + 100 + 16 = 166, and 134 once the
    // salt is out. 16384 bytes become chunks of 16383 and 1, which costs 34 bytes twice. The
    // stream cipher sends its IV even with an empty first call, while the AEAD cipher holds its
    // salt back until there is data.
    const struct {
        const char* name;
        const char* method;
        std::vector<size_t> inputs;
        std::vector<size_t> outputs;
    } cases[] = {
        {"stream: IV on the first call only", kStream, {100, 100, 0}, {108, 100, 0}},
        {"stream: empty first call still sends the IV", kStream, {0, 5}, {8, 5}},
        {"aead: salt and chunk, then chunks", kAead, {100, 100}, {166, 134}},
        {"aead: empty input sends nothing, not even the salt", kAead, {0, 100, 0}, {0, 166, 0}},
        {"aead: the largest single chunk", kAead, {16383}, {32 + 34 + 16383}},
        {"aead: one byte over becomes two chunks", kAead, {16384}, {32 + 2 * 34 + 16384}},
        {"aead: 40000 bytes become three chunks", kAead, {100, 40000}, {166, 3 * 34 + 40000}},
    };
    for (const auto& c : cases) {
        std::vector<bytes> pieces;
        bytes all;
        for (size_t n : c.inputs) {
            pieces.push_back(random_data(n));
            all = cat(all, pieces.back());
        }
        std::vector<size_t> sizes;
        const auto [wire, iv_or_salt] = encrypt(suite(c.method), pieces, &sizes);
        EXPECT_EQ(sizes, c.outputs) << c.name;
        // This compares pointers, which works because the table stores the kStream constant
        // itself; a new row must do the same.
        if (c.method == kStream) {
            EXPECT_EQ(wire, stream_wire(stream->params, iv_or_salt, all)) << c.name;
        } else {
            std::vector<chunk> chunks;
            // Chunks are cut per input piece, not from the joined data, because a new call does
            // not fill up the previous call's last chunk.
            for (const bytes& p : pieces)
                for (const chunk& ch : chunks_of(p)) chunks.push_back(ch);
            EXPECT_EQ(wire, aead_wire(aead->params, iv_or_salt, chunks)) << c.name;
        }
        // Closes the loop: the cipher's own decryption must take back its wire in one read.
        EXPECT_EQ(feed(suite(c.method), wire, {kRest}).output, all) << c.name;
    }
}

TEST_F(Framing, UdpPackets) {
    bytes bad = aead_packet(aead->params, salt, text("x"));
    // Flips a bit in the last byte, which belongs to the tag, so the salt, the subkey and the
    // encrypted payload stay right.
    bad.back() ^= 1;
    // A packet without payload is refused: 8 bytes are a bare IV, and 48 are just the salt and a
    // tag. One more byte is the smallest accepted packet. Index 512 puts the packet behind free
    // space in the buffer.
    const struct {
        const char* name;
        const char* method;
        bytes packet;
        int32_t idx;
        int code;
        bytes payload;
    } cases[] = {
        {"stream: 8 bytes are refused", kStream, iv, 0, -2, {}},
        {"stream: 9 bytes give 1", kStream, stream_wire(stream->params, iv, text("x")), 0, 0, text("x")},
        {"stream: at index 512", kStream, stream_wire(stream->params, iv, msg), 512, 0, msg},
        {"aead: 48 bytes are refused", kAead, slice(aead_packet(aead->params, salt, text("x")), 0, 48), 0, -2, {}},
        {"aead: 49 bytes give 1", kAead, aead_packet(aead->params, salt, text("x")), 0, 0, text("x")},
        {"aead: 49 bytes with a wrong tag", kAead, bad, 0, -2, {}},
        {"aead: at index 512", kAead, aead_packet(aead->params, salt, msg), 512, 0, msg},
    };
    for (const auto& c : cases) {
        owned_buffer b(c.packet, c.idx);
        EXPECT_EQ(suite(c.method)->decrypt_all(&b.b, suite(c.method)->params, 2048), c.code) << c.name;
        // The index must stay where it was, also when the packet is refused.
        EXPECT_EQ(b.b.idx, c.idx) << c.name;
        if (c.code == kCipherOk) {
            EXPECT_EQ(b.held(), c.payload) << c.name;
        }
    }
}

TEST_F(Framing, UdpEncryptionOpensWithTheOracle) {
    // encrypt_all takes no state, so the random IV or salt can only be read back from the front of
    // the packet, at either start index.
    for (int32_t idx : {0, 512}) {
        owned_buffer s(msg, idx);
        ASSERT_EQ(stream->encrypt_all(&s.b, stream->params, 2048), kCipherOk);
        const bytes sp = s.held();
        ASSERT_EQ(sp.size(), 8 + msg.size());
        EXPECT_EQ(sp, stream_wire(stream->params, slice(sp, 0, 8), msg));

        owned_buffer a(msg, idx);
        ASSERT_EQ(aead->encrypt_all(&a.b, aead->params, 2048), kCipherOk);
        const bytes ap = a.held();
        ASSERT_EQ(ap.size(), 32 + msg.size() + 16);
        const bytes subkey = aead_subkey(aead->params, slice(ap, 0, 32));
        bytes opened(msg.size()), zero_nonce(24, 0);
        // Opening with libsodium under the zero nonce checks the tag as well as the text; the 32
        // salt bytes are skipped because they are not sealed.
        ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, ap.data() + 32,
                                                             ap.size() - 32, nullptr, 0, zero_nonce.data(),
                                                             subkey.data()),
                  0);
        EXPECT_EQ(opened, msg);
    }
}

}  // namespace
