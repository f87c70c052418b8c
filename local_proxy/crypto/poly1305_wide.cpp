/*
 * Evaluates the Poly1305 polynomial over 64-byte groups of message, on x86-64 builds only;
 * elsewhere the file compiles to nothing. poly1305_blocks_wide converts h and the powers of r from
 * 44/44/42-bit limbs to 26-bit ones, adds each group to four lanes and multiplies them with
 * mul_reduce, then sums the lanes and converts back with from_26. The caller must have all four
 * powers ready and must run it only where AVX2 exists, since nothing here checks. Only h carries
 * over between calls, so scalar and wide runs can alternate within a message.
 */
#include "crypto/poly1305_wide.h"

#if POLY1305_HAVE_WIDE

#include <immintrin.h>

#include "crypto/crypto_bytes.h"

namespace {

constexpr uint64_t kMask26 = 0x3ffffff;
constexpr uint64_t kWideMask44 = 0xfffffffffff;

// The same value in five 26-bit limbs (the top one may hold a few more bits);
// vpmuludq multiplies 32-bit halves, so the products of 26-bit limbs and five
// times 26-bit limbs sum without overflow in 64-bit lanes.
void to_26(const uint64_t in[3], uint64_t out[5]) {
    // The pieces are joined with OR below, so bits above the 44th of h0 and h1 must be carried up
    // first, or they would mix with the neighbour's. Excess in h2 simply stays in the top limb.
    uint64_t h0 = in[0], h1 = in[1], h2 = in[2];
    uint64_t c = h0 >> 44;
    h0 &= kWideMask44;
    h1 += c;
    c = h1 >> 44;
    h1 &= kWideMask44;
    h2 += c;
    out[0] = h0 & kMask26;
    // Limb 1 takes the upper 18 bits of h0 and the lowest 8 of h1. Of the rest of h1, 26 bits go
    // to limb 2 and 10 to limb 3, which h2 completes with its lowest 16.
    out[1] = ((h0 >> 26) | (h1 << 18)) & kMask26;
    out[2] = (h1 >> 8) & kMask26;
    out[3] = ((h1 >> 34) | (h2 << 10)) & kMask26;
    out[4] = h2 >> 16;
}

// Back to 44/44/42-bit limbs, carried as the scalar block function leaves h.
void from_26(const uint64_t in[5], uint64_t out[3]) {
    // A limb summed over four lanes can be about 28 bits wide, so neighbouring pieces overlap and
    // must be added, not ORed.
    uint64_t h0 = in[0] + ((in[1] & 0x3ffff) << 26);
    uint64_t h1 = (in[1] >> 18) + (in[2] << 8) + ((in[3] & 0x3ff) << 34);
    uint64_t h2 = (in[3] >> 10) + (in[4] << 16);
    const uint64_t c = h0 >> 44;
    h0 &= kWideMask44;
    h1 += c;
    poly1305_carry_pass(h0, h1, h2);
    out[0] = h0;
    out[1] = h1;
    out[2] = h2;
}

struct vec5 {
    __m256i v[5];
};

__attribute__((target("avx2"), always_inline)) inline __m256i mul(__m256i a, __m256i b) {
    return _mm256_mul_epu32(a, b);
}

// a * r modulo 2^130 - 5 in every lane, partly carried (limbs below 2^26 but
// the second, which may exceed it by a little); s holds 5 * r.
__attribute__((target("avx2"), always_inline)) inline void mul_reduce(vec5& a, const vec5& r, const vec5& s) {
    const __m256i* x = a.v;
    // Limb i weighs 2^(26i), so a product whose indices add up to 5 or more has passed 2^130 and
    // comes back 5 limbs lower, times 5. x[1] * r[4], for example, weighs 2^130 and enters d0 as
    // x[1] * s[4].
    __m256i d0 = _mm256_add_epi64(_mm256_add_epi64(mul(x[0], r.v[0]), mul(x[1], s.v[4])),
                                  _mm256_add_epi64(_mm256_add_epi64(mul(x[2], s.v[3]), mul(x[3], s.v[2])),
                                                   mul(x[4], s.v[1])));
    __m256i d1 = _mm256_add_epi64(_mm256_add_epi64(mul(x[0], r.v[1]), mul(x[1], r.v[0])),
                                  _mm256_add_epi64(_mm256_add_epi64(mul(x[2], s.v[4]), mul(x[3], s.v[3])),
                                                   mul(x[4], s.v[2])));
    __m256i d2 = _mm256_add_epi64(_mm256_add_epi64(mul(x[0], r.v[2]), mul(x[1], r.v[1])),
                                  _mm256_add_epi64(_mm256_add_epi64(mul(x[2], r.v[0]), mul(x[3], s.v[4])),
                                                   mul(x[4], s.v[3])));
    __m256i d3 = _mm256_add_epi64(_mm256_add_epi64(mul(x[0], r.v[3]), mul(x[1], r.v[2])),
                                  _mm256_add_epi64(_mm256_add_epi64(mul(x[2], r.v[1]), mul(x[3], r.v[0])),
                                                   mul(x[4], s.v[4])));
    __m256i d4 = _mm256_add_epi64(_mm256_add_epi64(mul(x[0], r.v[4]), mul(x[1], r.v[3])),
                                  _mm256_add_epi64(_mm256_add_epi64(mul(x[2], r.v[2]), mul(x[3], r.v[1])),
                                                   mul(x[4], r.v[0])));
    const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kMask26));
    // Two carry chains side by side: 0 -> 1 -> 2 and 3 -> 4 -> 0 (times 5) -> 1.
    __m256i c = _mm256_srli_epi64(d0, 26);
    d0 = _mm256_and_si256(d0, mask);
    d1 = _mm256_add_epi64(d1, c);
    __m256i e = _mm256_srli_epi64(d3, 26);
    d3 = _mm256_and_si256(d3, mask);
    d4 = _mm256_add_epi64(d4, e);
    c = _mm256_srli_epi64(d1, 26);
    d1 = _mm256_and_si256(d1, mask);
    d2 = _mm256_add_epi64(d2, c);
    e = _mm256_srli_epi64(d4, 26);
    d4 = _mm256_and_si256(d4, mask);
    d0 = _mm256_add_epi64(d0, _mm256_add_epi64(e, _mm256_slli_epi64(e, 2)));
    c = _mm256_srli_epi64(d2, 26);
    d2 = _mm256_and_si256(d2, mask);
    d3 = _mm256_add_epi64(d3, c);
    e = _mm256_srli_epi64(d0, 26);
    d0 = _mm256_and_si256(d0, mask);
    d1 = _mm256_add_epi64(d1, e);
    // The closing carries land in d1 and d4, which are not masked again. mul reads 32 bits of a
    // limb, which leaves room for that small excess plus the next block's 26 bits.
    c = _mm256_srli_epi64(d3, 26);
    d3 = _mm256_and_si256(d3, mask);
    d4 = _mm256_add_epi64(d4, c);
    a.v[0] = d0;
    a.v[1] = d1;
    a.v[2] = d2;
    a.v[3] = d3;
    a.v[4] = d4;
}

}  // namespace

__attribute__((target("avx2"))) void poly1305_blocks_wide(uint64_t h[3], const uint64_t powers[4][3],
                                                          const uint8_t* m, size_t groups) {
    if (groups == 0) return;
    uint64_t h26[5], p[4][5];
    to_26(h, h26);
    for (int k = 0; k < 4; ++k) to_26(powers[k], p[k]);

    // The unpacking below puts the blocks of a group in lanes 0, 2, 1, 3
    // (lane 0 first): the last step's multipliers follow that order.
    vec5 step, step5, last, last5, acc;
    for (int i = 0; i < 5; ++i) {
        step.v[i] = _mm256_set1_epi64x(static_cast<long long>(p[3][i]));
        // _mm256_set_epi64x lists the highest lane first, so lanes 0 to 3 get r^4, r^2, r^3 and r,
        // matching blocks 0, 2, 1 and 3. With two groups, the very first block is multiplied by
        // r^4 twice, giving r^8, and the eighth by r alone.
        last.v[i] = _mm256_set_epi64x(static_cast<long long>(p[0][i]), static_cast<long long>(p[2][i]),
                                      static_cast<long long>(p[1][i]), static_cast<long long>(p[3][i]));
        step5.v[i] = _mm256_add_epi64(step.v[i], _mm256_slli_epi64(step.v[i], 2));
        last5.v[i] = _mm256_add_epi64(last.v[i], _mm256_slli_epi64(last.v[i], 2));
        // The old h belongs to the first block only, so it starts in lane 0 and the other lanes
        // start at zero.
        acc.v[i] = _mm256_set_epi64x(0, 0, 0, static_cast<long long>(h26[i]));
    }
    const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kMask26));
    // Every full block has a 1 bit above its 16 bytes, at 2^128. The top limb starts at 2^104, so
    // that is its bit 24, just above the 24 message bits left by hi >> 40.
    const __m256i hibit = _mm256_set1_epi64x(1LL << 24);
    for (size_t g = 0; g < groups; ++g, m += 64) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
        const __m256i lo = _mm256_unpacklo_epi64(v0, v1);  // first 8 bytes of blocks 0, 2, 1, 3
        const __m256i hi = _mm256_unpackhi_epi64(v0, v1);  // last 8 bytes
        acc.v[0] = _mm256_add_epi64(acc.v[0], _mm256_and_si256(lo, mask));
        acc.v[1] = _mm256_add_epi64(acc.v[1], _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask));
        acc.v[2] = _mm256_add_epi64(
            acc.v[2], _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask));
        acc.v[3] = _mm256_add_epi64(acc.v[3], _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask));
        acc.v[4] = _mm256_add_epi64(acc.v[4], _mm256_or_si256(_mm256_srli_epi64(hi, 40), hibit));
        if (g + 1 < groups)
            mul_reduce(acc, step, step5);
        else
            mul_reduce(acc, last, last5);
    }
    uint64_t lanes[4], sum[5];
    for (int i = 0; i < 5; ++i) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc.v[i]);
        sum[i] = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    from_26(sum, h);
    secure_memzero(p, sizeof p);
    secure_memzero(lanes, sizeof lanes);
}

#endif
