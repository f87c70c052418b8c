// The node's cipher against values computed elsewhere: the digests with
// Python's hashlib/hmac, the framing with direct libsodium calls that spell
// out the wire format byte by byte.
#include "node_cipher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "text.h"
#include "byte_vectors.h"

namespace {

using bytes = std::vector<uint8_t>;

// Shared by the tests below and produced by the function under test itself; the first test pins
// its value, so a broken derivation shows up there.
const cipher_key kKey = derive_key_from_password("pelorin-test-key");
const bytes kSalt = counting_bytes(32);

// One AEAD seal under an explicit nonce, independent of the encoder's own counting. The result is
// the ciphertext followed by its 16-byte tag.
bytes seal(std::span<const uint8_t> plain, uint64_t nonce_value, const cipher_key& subkey) {
    uint8_t nonce[24] = {};
    // Little-endian, the order in which sodium_increment counts: the value 258 gives the bytes 2,
    // 1 and then zeros.
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(nonce_value >> (8 * i));
    bytes out(plain.size() + 16);
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plain.data(), plain.size(), nullptr, 0, nullptr,
                                               nonce, subkey.data());
    return out;
}

// Whole chunks as the wire carries them: sealed big-endian length, then sealed payload.
bytes sealed_chunks(std::span<const uint8_t> plain, const std::vector<size_t>& sizes, const cipher_key& subkey) {
    // The stream opens with kSalt, so `subkey` has to be the one derived from kKey and kSalt for a
    // decoder to accept it.
    bytes out(kSalt);
    uint64_t nonce = 0;
    size_t at = 0;
    for (size_t n : sizes) {
        const uint8_t length[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        // The sizes must not add up to more than `plain` holds. Each pass uses two nonces, so
        // three chunks run from 0 to 5.
        for (const bytes& part : {seal(length, nonce, subkey), seal(plain.subspan(at, n), nonce + 1, subkey)})
            out.insert(out.end(), part.begin(), part.end());
        nonce += 2;
        at += n;
    }
    return out;
}

// Feeds one decoder piece by piece and stops at the first failure, returning what was opened until
// then. The last piece may be shorter; `piece` must not be 0, or the loop would never advance.
bytes decrypt_in_pieces(cipher_kind kind, std::span<const uint8_t> wire, size_t piece, bool* ok) {
    cipher_decoder decoder(kind, kKey);
    bytes plain;
    *ok = true;
    for (size_t at = 0; at < wire.size() && *ok; at += piece)
        *ok = decoder.decrypt(wire.subspan(at, std::min(piece, wire.size() - at)), plain);
    return plain;
}

TEST(NodeCipher, KeysMatchTheDigestsOfTheMd5AndHkdfSchemes) {
    EXPECT_EQ(to_hex(kKey), "00ab69e3095fe778ee540824c2fc879089c43638a00f5435533f23c63f174003");
    // With an empty password the first half is the MD5 of no bytes and the second half the MD5 of
    // that digest alone.
    EXPECT_EQ(to_hex(derive_key_from_password("")), "d41b3f3ce1efb75e3647920a426d61452e5f81d220cd228869f317d61024e9e0");
    EXPECT_EQ(to_hex(derive_aead_subkey(kKey, std::span<const uint8_t, 32>(kSalt.data(), 32))),
              "9c2158da2291e907c74d8a2b9f5de9f15b36444f46c0a1d7f429ee497fd23ce9");
}

TEST(NodeCipher, Salsa20IsTheIvThenOneKeyStreamAcrossWrites) {
    const bytes iv = counting_bytes(8, 0xA0);
    const bytes plain = counting_bytes(300);
    cipher_encoder encoder(cipher_kind::salsa20, kKey, iv);
    bytes wire;
    // Pieces that start inside a 64-byte block and span several blocks.
    for (auto [at, n] : {std::pair{0, 1}, {1, 63}, {64, 36}, {100, 200}})
        encoder.encrypt(std::span(plain).subspan(at, n), wire);

    bytes expected(plain.size());
    // The reference is a single libsodium call over the whole text, so the encoder's four writes
    // must join without a seam.
    crypto_stream_salsa20_xor(expected.data(), plain.data(), plain.size(), iv.data(), kKey.data());
    expected.insert(expected.begin(), iv.begin(), iv.end());
    EXPECT_EQ(wire, expected);

    // Pieces of 1, 5 and 7 bytes are shorter than the 8-byte IV, which therefore has to be put
    // together over several calls. 1000 exceeds the 308 bytes of the wire and delivers it whole.
    for (size_t piece : {1, 5, 7, 64, 1000}) {
        bool ok;
        EXPECT_EQ(decrypt_in_pieces(cipher_kind::salsa20, wire, piece, &ok), plain) << piece;
        EXPECT_TRUE(ok);
    }
}

TEST(NodeCipher, AeadIsTheSaltThenSealedLengthAndPayloadChunks) {
    const cipher_key subkey = derive_aead_subkey(kKey, std::span<const uint8_t, 32>(kSalt.data(), 32));
    const bytes plain = counting_bytes(20000);
    cipher_encoder encoder(cipher_kind::xchacha20_poly1305, kKey, kSalt);
    bytes wire;
    encoder.encrypt(std::span(plain).first(100), wire);
    EXPECT_EQ(wire.size(), 166u);  // 32 + 18 + 100 + 16
    encoder.encrypt(std::span(plain).subspan(100), wire);  // over the chunk limit: two chunks
    // The second write must bring no second salt and must carry on with nonce 2, right after the
    // two that the first chunk used.
    EXPECT_EQ(wire, sealed_chunks(plain, {100, 16383, 3517}, subkey));

    // 17 is one byte less than a sealed length and 33 one more than the salt, so the cuts fall
    // inside the parts; the last size hands over the whole stream at once.
    for (size_t piece : {1, 17, 33, 4096, 1 << 20}) {
        bool ok;
        EXPECT_EQ(decrypt_in_pieces(cipher_kind::xchacha20_poly1305, wire, piece, &ok), plain) << piece;
        EXPECT_TRUE(ok);
    }
}

TEST(NodeCipher, AeadDecoderTakesOnlyAuthenticChunksOfNonZeroLength) {
    const cipher_key subkey = derive_aead_subkey(kKey, std::span<const uint8_t, 32>(kSalt.data(), 32));
    // Takes the length field as raw bytes, so that a case can set bits or values the encoder never
    // writes.
    auto chunk = [&](bytes length_field, bytes payload) {
        bytes out(kSalt);
        for (const bytes& part : {seal(length_field, 0, subkey), seal(payload, 1, subkey)})
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    bytes tampered = sealed_chunks(counting_bytes(10), {10}, subkey);
    // The last byte belongs to the payload's tag, so the length still opens and the failure comes
    // from the payload.
    tampered.back() ^= 1;
    bytes wrong_nonce_order(kSalt);
    // The length is sealed with nonce 1 and the payload with 0, so the very first open has to
    // fail.
    for (const bytes& part : {seal(bytes{0, 1}, 1, subkey), seal(bytes{7}, 0, subkey)})
        wrong_nonce_order.insert(wrong_nonce_order.end(), part.begin(), part.end());

    // A bare salt counts as success without output, because an unfinished stream is not an error.
    // 0xC001 masked with 0x3FFF is 1, which fits the one-byte payload.
    struct Case {
        const char* name;
        bytes wire;
        bool ok;
        bytes plain;
    } cases[] = {
        {"high bits of the length are ignored", chunk({0xC0, 0x01}, {42}), true, {42}},
        {"length 0x4000 reads as 0", chunk({0x40, 0x00}, {}), false, {}},
        {"tampered payload", tampered, false, {}},
        {"nonces swapped", wrong_nonce_order, false, {}},
        {"salt alone", kSalt, true, {}},
    };
    for (const auto& c : cases) {
        bool ok;
        const bytes plain = decrypt_in_pieces(cipher_kind::xchacha20_poly1305, c.wire, c.wire.size(), &ok);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(plain, c.plain) << c.name;
    }
}

TEST(NodeCipher, DatagramsCarryTheirOwnIvOrSaltAndKeyStreamFromZero) {
    const bytes plain = counting_bytes(100);
    bytes salsa;
    seal_datagram(cipher_kind::salsa20, kKey, plain, salsa);
    ASSERT_EQ(salsa.size(), 108u);
    bytes expected(100);
    // The IV is random, so the expected bytes are computed from the one found at the front of the
    // datagram.
    crypto_stream_salsa20_xor(expected.data(), plain.data(), plain.size(), salsa.data(), kKey.data());
    EXPECT_EQ(bytes(salsa.begin() + 8, salsa.end()), expected);

    bytes aead;
    seal_datagram(cipher_kind::xchacha20_poly1305, kKey, plain, aead);
    // 32 bytes of salt, 100 of ciphertext and 16 of tag.
    ASSERT_EQ(aead.size(), 148u);
    const cipher_key subkey = derive_aead_subkey(kKey, std::span<const uint8_t, 32>(aead.data(), 32));
    EXPECT_EQ(bytes(aead.begin() + 32, aead.end()), seal(plain, 0, subkey));

    // The shortest AEAD datagram that is accepted, 32 + 1 + 16 = 49 bytes; the case with 48 bytes
    // lies just below it.
    bytes one_byte(kSalt);
    const bytes sealed_byte = seal(bytes{9}, 0, derive_aead_subkey(kKey, std::span<const uint8_t, 32>(kSalt.data(), 32)));
    one_byte.insert(one_byte.end(), sealed_byte.begin(), sealed_byte.end());
    bytes forged = one_byte;
    // The salt fills bytes 0 to 31 and the ciphertext byte 32, so byte 40 is part of the tag.
    forged[40] ^= 1;
    struct Case {
        const char* name;
        cipher_kind kind;
        bytes datagram;
        bool ok;
        bytes plain;
    } cases[] = {
        {"salsa20", cipher_kind::salsa20, salsa, true, plain},
        {"salsa20: IV alone", cipher_kind::salsa20, counting_bytes(8), false, {}},
        {"aead", cipher_kind::xchacha20_poly1305, aead, true, plain},
        {"aead: one byte", cipher_kind::xchacha20_poly1305, one_byte, true, {9}},
        {"aead: salt and tag alone", cipher_kind::xchacha20_poly1305, counting_bytes(48), false, {}},
        {"aead: forged", cipher_kind::xchacha20_poly1305, forged, false, {}},
        {"none", cipher_kind::none, {1, 2}, true, {1, 2}},
    };
    for (const auto& c : cases) {
        bytes out;
        EXPECT_EQ(open_datagram(c.kind, kKey, c.datagram, out), c.ok) << c.name;
        // Also checked for refused datagrams, where the output must be as empty as before the
        // call.
        EXPECT_EQ(out, c.plain) << c.name;
    }
}

TEST(NodeCipher, FreshEncodersDrawFreshIvsAndNoneIsThePlainBytes) {
    for (cipher_kind kind : {cipher_kind::salsa20, cipher_kind::xchacha20_poly1305}) {
        cipher_encoder a(kind, kKey), b(kind, kKey);
        bytes wa, wb;
        a.encrypt(bytes{1, 2, 3}, wa);
        b.encrypt(bytes{1, 2, 3}, wb);
        // Key and plaintext are equal, so only the randomly drawn IV or salt can make the two
        // outputs differ.
        EXPECT_NE(wa, wb) << cipher_name(kind);
    }
    cipher_encoder none(cipher_kind::none, kKey);
    bytes wire;
    none.encrypt(bytes{1, 2, 3}, wire);
    EXPECT_EQ(wire, (bytes{1, 2, 3}));
    EXPECT_EQ(parse_cipher_name("xchacha20-ietf-poly1305"), cipher_kind::xchacha20_poly1305);
    // A cipher the node does not have must give nullopt and not fall back to another one.
    EXPECT_EQ(parse_cipher_name("aes-256-gcm"), std::nullopt);
}

}  // namespace
