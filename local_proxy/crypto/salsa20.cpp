/*
 * Generates Salsa20 key stream and XORs data with it. Both public functions lay out a 16-word
 * input block with salsa20_input and hand it, with the starting block number passed separately, to
 * the kernels that make_lane_kernels builds from salsa20_cipher.
 */
#include "crypto/salsa20.h"

#include "crypto/cipher_lanes.h"
#include "crypto/crypto_bytes.h"

namespace {

// "expand 32-byte k"
constexpr uint32_t kSalsaSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// The constants sit on the diagonal (words 0, 5, 10, 15), with the key halves in words 1 to 4 and
// 11 to 14. Just 8 bytes of nonce are read, so salsa20_core can pass its 16-byte input directly.
void salsa20_input(uint32_t x[16], const uint8_t key[32], const uint8_t nonce[8]) {
    x[0] = kSalsaSigma[0];
    for (int i = 0; i < 4; ++i) x[1 + i] = load32_le(key + 4 * i);
    x[5] = kSalsaSigma[1];
    x[6] = load32_le(nonce);
    x[7] = load32_le(nonce + 4);
    x[8] = x[9] = 0;  // block counter
    x[10] = kSalsaSigma[2];
    for (int i = 0; i < 4; ++i) x[11 + i] = load32_le(key + 16 + 4 * i);
    x[15] = kSalsaSigma[3];
}

template <class V>
LANES_INLINE void salsa_quarter_round(V& a, V& b, V& c, V& d) {
    // Each step uses the word the step before has just changed, so the four cannot be reordered.
    xor_rotl<7>(b, a + d);
    xor_rotl<9>(c, b + a);
    xor_rotl<13>(d, c + b);
    xor_rotl<18>(a, d + c);
}

struct salsa20_cipher {
    static constexpr int kCounterWord = 8;
    static constexpr bool kCounter64 = true;

    // 10 column-and-row pairs.
    template <class V>
    static LANES_INLINE void rounds(V (&x)[16]) {
        for (int i = 0; i < 10; ++i) {
            // The first four calls mix the columns and the next four the rows, 20 rounds in all.
            // The calls within each four touch separate words.
            salsa_quarter_round(x[0], x[4], x[8], x[12]);
            salsa_quarter_round(x[5], x[9], x[13], x[1]);
            salsa_quarter_round(x[10], x[14], x[2], x[6]);
            salsa_quarter_round(x[15], x[3], x[7], x[11]);
            salsa_quarter_round(x[0], x[1], x[2], x[3]);
            salsa_quarter_round(x[5], x[6], x[7], x[4]);
            salsa_quarter_round(x[10], x[11], x[8], x[9]);
            salsa_quarter_round(x[15], x[12], x[13], x[14]);
        }
    }
};

constexpr lane_kernels kSalsa20 = make_lane_kernels<salsa20_cipher>();

}  // namespace

void salsa20_core(uint8_t out[64], const uint8_t in[16], const uint8_t key[32]) {
    uint32_t base[16];
    salsa20_input(base, key, in);
    kSalsa20.one(out, base, load64_le(in + 8));
    secure_memzero(base, sizeof base);
}

int salsa20_xor_ic(uint8_t* out, const uint8_t* in, size_t len, const uint8_t nonce[8], uint64_t ic,
                   const uint8_t key[32]) {
    // Returning here leaves both pointers untouched, so they may be null when len is 0.
    if (len == 0) return 0;
    uint32_t base[16];
    salsa20_input(base, key, nonce);
    lanes_xor(out, in, len, base, ic, kSalsa20);
    secure_memzero(base, sizeof base);
    return 0;
}
