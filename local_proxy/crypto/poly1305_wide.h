// Poly1305 four blocks at a time with AVX2, for the processors where the
// 8-lane cipher kernels run (lanes_wide()). Each of four lanes accumulates
// every fourth block, multiplied by r^4 per step; the last step multiplies the
// lanes by r^4, r^3, r^2 and r, so that their sum is what the block-by-block
// evaluation gives.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#define POLY1305_HAVE_WIDE 1
#else
#define POLY1305_HAVE_WIDE 0
#endif

// One carry pass over 44/44/42-bit limbs, from h1 round to h1 again: h1 into
// h2, h2's excess into h0 times 5 (2^130 = 5), h0 into h1.
inline void poly1305_carry_pass(uint64_t& h0, uint64_t& h1, uint64_t& h2) {
    constexpr uint64_t mask44 = 0xfffffffffff, mask42 = 0x3ffffffffff;
    uint64_t c = h1 >> 44;
    h1 &= mask44;
    h2 += c;
    c = h2 >> 42;
    h2 &= mask42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= mask44;
    h1 += c;
}

#if POLY1305_HAVE_WIDE
// Absorbs `groups` runs of four full 16-byte blocks at m into h. h and the
// powers r, r^2, r^3, r^4 are in 44/44/42-bit limbs as the scalar code keeps
// them (limbs may carry a few bits over); h comes back carried.
void poly1305_blocks_wide(uint64_t h[3], const uint64_t powers[4][3], const uint8_t* m, size_t groups);
#endif
