#include "crypto/chacha20.h"

#include "crypto/cipher_lanes.h"
#include "crypto/crypto_bytes.h"

namespace {

// "expand 32-byte k"
constexpr uint32_t kChachaSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Words 12..15 are the counter and nonce, or HChaCha20's input.
void chacha20_input(uint32_t x[16], const uint8_t key[32], const uint8_t tail[16]) {
    for (int i = 0; i < 4; ++i) x[i] = kChachaSigma[i];
    for (int i = 0; i < 8; ++i) x[4 + i] = load32_le(key + 4 * i);
    for (int i = 0; i < 4; ++i) x[12 + i] = load32_le(tail + 4 * i);
}

void chacha20_ietf_input(uint32_t x[16], const uint8_t key[32], const uint8_t nonce[12]) {
    uint8_t tail[16] = {};
    memcpy(tail + 4, nonce, 12);
    chacha20_input(x, key, tail);
}

template <class V>
LANES_INLINE void chacha_quarter_round(V& a, V& b, V& c, V& d) {
    a += b;
    d ^= a;
    rotl_in_place<16>(d);
    c += d;
    b ^= c;
    rotl_in_place<12>(b);
    a += b;
    d ^= a;
    rotl_in_place<8>(d);
    c += d;
    b ^= c;
    rotl_in_place<7>(b);
}

struct chacha20_cipher {
    static constexpr int kCounterWord = 12;
    static constexpr bool kCounter64 = false;  // the 32-bit counter wraps

    // 10 column-and-diagonal pairs.
    template <class V>
    static LANES_INLINE void rounds(V (&x)[16]) {
        for (int i = 0; i < 10; ++i) {
            chacha_quarter_round(x[0], x[4], x[8], x[12]);
            chacha_quarter_round(x[1], x[5], x[9], x[13]);
            chacha_quarter_round(x[2], x[6], x[10], x[14]);
            chacha_quarter_round(x[3], x[7], x[11], x[15]);
            chacha_quarter_round(x[0], x[5], x[10], x[15]);
            chacha_quarter_round(x[1], x[6], x[11], x[12]);
            chacha_quarter_round(x[2], x[7], x[8], x[13]);
            chacha_quarter_round(x[3], x[4], x[9], x[14]);
        }
    }
};

constexpr lane_kernels kChaCha20 = make_lane_kernels<chacha20_cipher>();

}  // namespace

void chacha20_block(uint8_t out[64], const uint8_t key[32], uint32_t counter, const uint8_t nonce[12]) {
    uint32_t base[16];
    chacha20_ietf_input(base, key, nonce);
    kChaCha20.one(out, base, counter);
    secure_memzero(base, sizeof base);
}

void chacha20_ietf_xor_ic(uint8_t* out, const uint8_t* in, size_t len, const uint8_t nonce[12], uint32_t ic,
                          const uint8_t key[32]) {
    if (len == 0) return;
    uint32_t base[16];
    chacha20_ietf_input(base, key, nonce);
    lanes_xor(out, in, len, base, ic, kChaCha20);
    secure_memzero(base, sizeof base);
}

void hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t in[16]) {
    uint32_t x[16];
    chacha20_input(x, key, in);
    chacha20_cipher::rounds(x);
    for (int i = 0; i < 4; ++i) {
        store32_le(out + 4 * i, x[i]);
        store32_le(out + 16 + 4 * i, x[12 + i]);
    }
    secure_memzero(x, sizeof x);
}
