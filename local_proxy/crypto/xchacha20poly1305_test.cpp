// ChaCha20, HChaCha20, Poly1305 and XChaCha20-Poly1305 against libsodium, and
// the open's refusal of anything tampered with.
#include "crypto/xchacha20poly1305.h"

#include <gtest/gtest.h>

#include "crypto/chacha20.h"
#include "crypto/crypto_bytes.h"
#include "crypto_test_util.h"
#include "crypto/poly1305.h"

namespace {

class ChaCha : public lane_width_test {};

TEST_P(ChaCha, StreamMatchesLibsodium) {
    // From 0xfffff000 there are 4096 blocks before the wrap, while the longest input here, 2200
    // bytes, takes 35.
    const uint32_t counters[] = {0, 1, 0x7fffffff, 0xfffff000};  // no wrap: libsodium refuses it
    for (int i = 0; i < 120; ++i) {
        const size_t len = 1 + randombytes_uniform(2200);
        const uint32_t ic = counters[i % 4];
        const bytes key = random_data(32), nonce = random_data(12), in = random_data(len);
        bytes expect(len), out(len);
        crypto_stream_chacha20_ietf_xor_ic(expect.data(), in.data(), len, nonce.data(), ic, key.data());
        chacha20_ietf_xor_ic(out.data(), in.data(), len, nonce.data(), ic, key.data());
        ASSERT_EQ(out, expect) << "len " << len << " counter " << ic;
    }
    const bytes key = random_data(32), in = random_data(16);
    uint8_t ours[32], theirs[32];
    // The argument orders differ: hchacha20 takes the key before the input, libsodium the input
    // before the key.
    hchacha20(ours, key.data(), in.data());
    crypto_core_hchacha20(theirs, in.data(), key.data(), nullptr);
    EXPECT_EQ(to_hex({ours, 32}), to_hex({theirs, 32}));
}

TEST_P(ChaCha, SealAndOpenMatchLibsodium) {
    for (int i = 0; i < 150; ++i) {
        // Lengths 0 to 19 come first, covering the empty message and both sides of the 16-byte
        // padding boundary; the rest are random up to 2099.
        const size_t len = i < 20 ? static_cast<size_t>(i) : randombytes_uniform(2100);
        const size_t ad_len = randombytes_uniform(40);
        const bytes key = random_data(32), nonce = random_data(24), m = random_data(len), ad = random_data(ad_len);
        bytes expect(len + 16), ours(len + 16);
        unsigned long long expect_len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(expect.data(), &expect_len, m.data(), len, ad.data(), ad_len,
                                                   nullptr, nonce.data(), key.data());
        size_t ours_len = 0;
        ASSERT_EQ(xchacha20poly1305_ietf_encrypt(ours.data(), &ours_len, m.data(), len, ad.data(), ad_len,
                                                 nonce.data(), key.data()),
                  0);
        ASSERT_EQ(ours_len, expect_len);
        ASSERT_EQ(ours, expect) << "len " << len << " ad " << ad_len;
        bytes back(len);
        size_t back_len = 0;
        // Opening libsodium's output instead of our own keeps a mistake shared by our seal and
        // open from cancelling out.
        ASSERT_EQ(xchacha20poly1305_ietf_decrypt(back.data(), &back_len, expect.data(), expect.size(), ad.data(),
                                                 ad_len, nonce.data(), key.data()),
                  0);
        EXPECT_EQ(back_len, len);
        EXPECT_EQ(back, m);
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, ChaCha, testing::Bool(), lane_width_name);

// A plain TEST has no fixture, so it calls require_sodium itself before using random data.
TEST(XChaCha20Poly1305, OpenRefusesAnyFlippedBitAndWritesNothing) {
    require_sodium();
    const bytes key = random_data(32), nonce = random_data(24), m = random_data(40), ad = random_data(5);
    bytes sealed(m.size() + 16);
    // The null length pointer also checks that out_len is optional.
    xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, m.data(), m.size(), ad.data(), ad.size(), nonce.data(),
                                   key.data());
    // The fill pattern shows up any write to out, since a refused open must leave all 40 bytes as
    // they were.
    const bytes untouched(m.size(), 0xA5);
    // Every bit of ciphertext and tag, then every bit of the additional data.
    for (size_t bit = 0; bit < (sealed.size() + ad.size()) * 8; ++bit) {
        bytes c = sealed, a = ad, out = untouched;
        // The sealed message has 56 bytes and the additional data 5, which makes 488 bits. Bit 448
        // is the first past the sealed part and flips bit 0 of the additional data's first byte.
        bytes& target = bit / 8 < c.size() ? c : a;
        const size_t at = bit / 8 < c.size() ? bit / 8 : bit / 8 - c.size();
        target[at] ^= static_cast<uint8_t>(1 << (bit % 8));
        // 99 is not a length this message could give, so finding it unchanged proves that out_len
        // was not set.
        size_t out_len = 99;
        ASSERT_EQ(xchacha20poly1305_ietf_decrypt(out.data(), &out_len, c.data(), c.size(), a.data(), a.size(),
                                                 nonce.data(), key.data()),
                  -1)
            << "bit " << bit;
        ASSERT_EQ(out, untouched) << "bit " << bit;
        ASSERT_EQ(out_len, 99u);
    }
    uint8_t out[1];
    // Anything shorter than a tag is refused before out is touched, so one byte of output space is
    // enough.
    for (size_t short_len = 0; short_len < 16; ++short_len)
        EXPECT_EQ(xchacha20poly1305_ietf_decrypt(out, nullptr, sealed.data(), short_len, nullptr, 0, nonce.data(),
                                                 key.data()),
                  -1);
}

class Poly1305 : public lane_width_test {};

// Short messages go block by block; long ones (and long pieces) also through
// the four-block code where the processor has it, entered with whatever h
// the pieces before left.
TEST_P(Poly1305, MatchesLibsodiumAcrossUpdateSplits) {
    for (int i = 0; i < 200; ++i) {
        // The first 100 messages have 0 to 299 bytes, the others up to 19999.
        const size_t len = i < 100 ? randombytes_uniform(300) : randombytes_uniform(20000);
        // Odd rounds feed pieces of 1 to 40 bytes, which often end inside a 16-byte block and
        // leave a part for the next update. Even rounds use pieces of up to 5000.
        const size_t max_step = i % 2 ? 40 : 5000;
        const bytes key = random_data(32), m = random_data(len);
        uint8_t expect[16], one_shot[16], pieces[16];
        crypto_onetimeauth_poly1305(expect, m.data(), len, key.data());
        poly1305_mac(one_shot, m.data(), len, key.data());
        poly1305_state st;
        poly1305_init(&st, key.data());
        for (size_t at = 0; at < len;) {
            // A step is at least 1, so the loop ends, and the last piece is cut to what remains.
            // An empty message skips the loop and goes straight from init to final.
            const size_t step = 1 + randombytes_uniform(static_cast<uint32_t>(max_step));
            const size_t n = step < len - at ? step : len - at;
            poly1305_update(&st, m.data() + at, n);
            at += n;
        }
        poly1305_final(&st, pieces);
        EXPECT_EQ(to_hex({one_shot, 16}), to_hex({expect, 16})) << "len " << len;
        EXPECT_EQ(to_hex({pieces, 16}), to_hex({expect, 16})) << "len " << len;
    }
}

// Limbs near their largest values: all-ones keys and messages.
TEST_P(Poly1305, MatchesLibsodiumAtTheLimbLimits) {
    for (const uint8_t fill : {uint8_t{0xff}, uint8_t{0x00}, uint8_t{0xfe}}) {
        // 256 and 1024 bytes are whole groups of four blocks. 16383 ends in a 15-byte partial
        // block, and 16400 is 256 groups and one more full block.
        for (const size_t len : {size_t{256}, size_t{1024}, size_t{16383}, size_t{16400}}) {
            // The all-ones key also sets the pad to its maximum, so the final addition has to drop
            // a carry out of 128 bits.
            const bytes key(32, 0xff), m(len, fill);
            uint8_t expect[16], ours[16];
            crypto_onetimeauth_poly1305(expect, m.data(), len, key.data());
            poly1305_mac(ours, m.data(), len, key.data());
            EXPECT_EQ(to_hex({ours, 16}), to_hex({expect, 16})) << "len " << len << " fill " << int{fill};
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, Poly1305, testing::Bool(), lane_width_name);

TEST(NonceIncrement, CarriesThroughEveryByte) {
    // The first byte is the least significant: ff0000 carries into the second byte and gives
    // 000100. The last case has two bytes and no carry, so the upper byte must stay as it is.
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"000000", "010000"},
        {"ff0000", "000100"},
        {"ffff00", "000001"},
        {"ffffff", "000000"},  // wraps
        {"fe0a", "ff0a"},
    };
    for (const auto& c : cases) {
        bytes n = from_hex(c.before);
        nonce_increment(n.data(), n.size());
        EXPECT_EQ(to_hex(n), c.after) << c.before;
    }
    require_sodium();
    bytes ours = random_data(24);
    bytes theirs = ours;
    // A thousand steps wrap the lowest byte at least three times, whatever the random start.
    for (int i = 0; i < 1000; ++i) {
        nonce_increment(ours.data(), ours.size());
        sodium_increment(theirs.data(), theirs.size());
    }
    EXPECT_EQ(ours, theirs);
}

}  // namespace
