// Cipher selection by name, the key it holds, the random source's failure and
// what the ciphers deliberately do not check.
#include "crypto/cipher_suite.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/aead_cipher.h"
#include "crypto_test_util.h"
#include "crypto/key_derivation.h"
#include "common/random_source.h"
#include "crypto/stream_cipher.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Function pointers are compared as well as sizes, so a suite that mixes the two families, such as
// a stream encrypt with an AEAD decrypt, fails here even if its lengths are right.
TEST(CryptoInit, BindsTheFamilyOfEachMethod) {
    const struct {
        const char* method;
        size_t nonce_len, tag_len;
        cipher_stream_fn encrypt, decrypt;
        cipher_packet_fn encrypt_all, decrypt_all;
        cipher_ctx_init_fn ctx_init;
        cipher_ctx_release_fn ctx_release;
    } cases[] = {
        {"salsa20", 8, 0, stream_encrypt, stream_decrypt, stream_encrypt_all, stream_decrypt_all, stream_ctx_init,
         stream_ctx_release},
        {"xchacha20-ietf-poly1305", 24, 16, aead_encrypt, aead_decrypt, aead_encrypt_all, aead_decrypt_all,
         aead_ctx_init, aead_ctx_release},
    };
    for (const auto& c : cases) {
        cipher_suite* s = crypto_init("a password", c.method);
        ASSERT_NE(s, nullptr) << c.method;
        EXPECT_EQ(s->params->nonce_len, c.nonce_len);
        // The nonce length is held twice, as nonce_len and as info.iv_size, and the key length
        // both in bits and in bytes (256 / 8 = 32). Each pair has to agree.
        EXPECT_EQ(s->params->info.iv_size, static_cast<int>(c.nonce_len));
        EXPECT_EQ(s->params->info.key_bits, 256);
        EXPECT_EQ(s->params->key_len, 32u);
        EXPECT_EQ(s->params->tag_len, c.tag_len);
        EXPECT_EQ(s->encrypt, c.encrypt);
        EXPECT_EQ(s->decrypt, c.decrypt);
        EXPECT_EQ(s->encrypt_all, c.encrypt_all);
        EXPECT_EQ(s->decrypt_all, c.decrypt_all);
        EXPECT_EQ(s->ctx_init, c.ctx_init);
        EXPECT_EQ(s->ctx_release, c.ctx_release);
        // The key is derived again straight from the password, which pins that crypto_init stores
        // the output of derive_key_md5 unchanged.
        uint8_t key[32];
        derive_key_md5("a password", key, sizeof key);
        EXPECT_EQ(to_hex({s->params->key, 32}), to_hex({key, 32}));
        crypto_free(s);
    }
}

// Names are matched exactly: a capital letter or a trailing space is enough for a refusal. "none"
// is refused too, so start-up has to handle it before calling crypto_init.
TEST(CryptoInit, RefusesEveryOtherName) {
    const struct {
        const char* method;
        const char* logged;
    } cases[] = {
        {nullptr, "(null)"},
        {"", ""},
        {"none", "none"},
        {"Salsa20", "Salsa20"},
        {"salsa20 ", "salsa20 "},
        {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
        {"aes-256-gcm\n", "aes-256-gcm\\x0a"},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(crypto_init("pw", c.method), nullptr);
        const std::string log = GetCapturedStderr();
        EXPECT_NE(log.find(" WARN  [crypto_init:"), std::string::npos) << log;
        // Including the line end in the search makes the name the last thing on the line, so the
        // trailing space of "salsa20 " must be logged. The newline in "aes-256-gcm\n" must come
        // out as the four characters \x0a, which keeps a name from splitting the log line.
        EXPECT_NE(log.find(std::string("invalid cipher name: ") + c.logged + "\r\n"), std::string::npos) << log;
    }
}

// Calls the family initialisers directly, bypassing the choice made by crypto_init: each must
// reject a name it does not support, a missing one included, and log the name it does support.
TEST(CryptoInit, FamilyInitRefusesTheOtherFamily) {
    CaptureStderr();
    EXPECT_EQ(stream_init("pw", "xchacha20-ietf-poly1305"), nullptr);
    EXPECT_EQ(aead_init("pw", nullptr), nullptr);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(" WARN  [stream_init:"), std::string::npos) << log;
    EXPECT_NE(log.find("invalid stream cipher: xchacha20-ietf-poly1305 (supported: salsa20)\r\n"), std::string::npos);
    EXPECT_NE(log.find(" WARN  [aead_init:"), std::string::npos) << log;
    EXPECT_NE(log.find("invalid aead cipher: (null) (supported: xchacha20-ietf-poly1305)\r\n"), std::string::npos);
}

TEST(CryptoInit, NullPasswordIsTheEmptyText) {
    uint8_t from_null[32], from_empty[32];
    EXPECT_EQ(derive_key_md5(nullptr, from_null, 32), 32u);
    EXPECT_EQ(derive_key_md5("", from_empty, 32), 32u);
    EXPECT_EQ(to_hex({from_null, 32}), to_hex({from_empty, 32}));
}

TEST(Hkdf, RefusesMoreThan255Blocks) {
    const uint8_t ikm[4] = {1, 2, 3, 4};
    // HKDF numbers its blocks with one octet starting at 1, so SHA-1 can give at most 255 * 20 =
    // 5100 bytes. The buffer holds 5101, so the second call asks for one byte that would need
    // block 256.
    bytes okm(255 * 20 + 1);
    EXPECT_EQ(hkdf_sha1(nullptr, 0, ikm, sizeof ikm, nullptr, 0, okm.data(), 255 * 20), 0);
    EXPECT_NE(hkdf_sha1(nullptr, 0, ikm, sizeof ikm, nullptr, 0, okm.data(), okm.size()), 0);
}

// Without a random source no IV or salt may be made up: the program ends.
TEST(CipherStateDeathTest, FailingRandomSourceEndsTheProgram) {
    for (const char* method : {"salsa20", "xchacha20-ietf-poly1305"}) {
        cipher_suite* s = crypto_init("pw", method);
        ASSERT_NE(s, nullptr);
        // EXPECT_EXIT runs its statement in a child process, so the failing source set there does
        // not reach the parent or the next method's turn.
        EXPECT_EXIT(
            {
                set_random_source_for_testing([](void*, long) { return -1; });
                cipher_state st;
                s->ctx_init(s->params, &st, true);
            },
            testing::ExitedWithCode(255), "WARN  \\[FATAL:[0-9]+\\] random source failed")
            << method;
        // The packet functions get no cipher_state and draw their own randomness, so they need the
        // same check apart from ctx_init.
        EXPECT_EXIT(
            {
                set_random_source_for_testing([](void*, long) { return -1; });
                owned_buffer b(bytes{1, 2, 3});
                s->encrypt_all(&b.b, s->params, 2048);
            },
            testing::ExitedWithCode(255), "random source failed")
            << method;
        crypto_free(s);
    }
}

TEST(CipherState, FreshStatesTakeFreshIvsAndSalts) {
    for (const char* method : {"salsa20", "xchacha20-ietf-poly1305"}) {
        cipher_suite* s = crypto_init("pw", method);
        cipher_state a, b;
        s->ctx_init(s->params, &a, true);
        s->ctx_init(s->params, &b, true);
        // Nonce and salt are joined into one text so that a difference in either is enough,
        // whichever of them the family fills.
        EXPECT_NE(to_hex({a.nonce, 8}) + to_hex({a.salt, 32}), to_hex({b.nonce, 8}) + to_hex({b.salt, 32})) << method;
        cipher_state d;
        s->ctx_init(s->params, &d, false);
        // 32 nonce bytes and 64 salt bytes are 96 bytes, hence 192 hex digits of zero.
        EXPECT_EQ(to_hex({d.nonce, 32}) + to_hex({d.salt, 64}), std::string(192, '0')) << "decryption takes them from the peer";
        crypto_free(s);
    }
}

// No replay filter: the same salt (or IV) is accepted on any number of
// connections.
TEST(CipherState, RepeatedSaltIsAccepted) {
    for (const char* method : {"salsa20", "xchacha20-ietf-poly1305"}) {
        cipher_suite* s = crypto_init("pw", method);
        cipher_state enc;
        s->ctx_init(s->params, &enc, true);
        owned_buffer wire(bytes{'h', 'i'});
        ASSERT_EQ(s->encrypt(&wire.b, &enc, 2048), kCipherOk);
        // Each pass uses a new decryption state but the same suite, so a salt or IV remembered in
        // the suite would make the second pass fail. The wire bytes are copied each time because
        // decrypt replaces the buffer's content with the plaintext.
        for (int connection = 0; connection < 2; ++connection) {
            cipher_state dec;
            s->ctx_init(s->params, &dec, false);
            owned_buffer b(wire.held());
            EXPECT_EQ(s->decrypt(&b.b, &dec, 2048), kCipherOk) << method;
            EXPECT_EQ(b.held(), (bytes{'h', 'i'})) << method;
            EXPECT_EQ(dec.init, 2);
            s->ctx_release(&dec);
        }
        s->ctx_release(&enc);
        crypto_free(s);
    }
}

TEST(CipherState, SaltIsTakenOnceA33rdBytePending) {
    cipher_suite* s = crypto_init("pw", "xchacha20-ietf-poly1305");
    cipher_state dec;
    s->ctx_init(s->params, &dec, false);
    owned_buffer salt(bytes(32, 9));
    // Exactly 32 bytes complete the salt, yet the state stays at init 0. One more byte moves it to
    // 1 with the salt stored, but is too little to decrypt, so the result is still
    // kCipherNeedMore. Once data has been decrypted, init is 2, as RepeatedSaltIsAccepted checks.
    EXPECT_EQ(s->decrypt(&salt.b, &dec, 2048), kCipherNeedMore);
    EXPECT_EQ(dec.init, 0);
    owned_buffer one(bytes{0});
    EXPECT_EQ(s->decrypt(&one.b, &dec, 2048), kCipherNeedMore);
    EXPECT_EQ(dec.init, 1);
    EXPECT_EQ(to_hex({dec.salt, 32}), to_hex(bytes(32, 9)));
    s->ctx_release(&dec);
    // Release must also clear the pointer to the pending bytes, not just free them.
    EXPECT_EQ(dec.pending, nullptr);
    s->ctx_release(nullptr);  // tolerated
    crypto_free(s);
}

// A null buffer or state has to come back as kCipherError instead of being dereferenced, in both
// families.
TEST(CipherState, MissingBufferOrStateIsAnError) {
    for (const char* method : {"salsa20", "xchacha20-ietf-poly1305"}) {
        cipher_suite* s = crypto_init("pw", method);
        cipher_state st;
        s->ctx_init(s->params, &st, true);
        owned_buffer b(bytes{1});
        EXPECT_EQ(s->encrypt(nullptr, &st, 2048), kCipherError);
        EXPECT_EQ(s->encrypt(&b.b, nullptr, 2048), kCipherError);
        EXPECT_EQ(s->decrypt(&b.b, nullptr, 2048), kCipherError);
        EXPECT_EQ(s->encrypt_all(nullptr, s->params, 2048), kCipherError);
        EXPECT_EQ(s->decrypt_all(nullptr, s->params, 2048), kCipherError);
        crypto_free(s);
    }
    crypto_free(nullptr);
}

}  // namespace
