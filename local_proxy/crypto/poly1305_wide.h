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

#if POLY1305_HAVE_WIDE
// Absorbs `groups` runs of four full 16-byte blocks at m into h. h and the
// powers r, r^2, r^3, r^4 are in 44/44/42-bit limbs as the scalar code keeps
// them (limbs may carry a few bits over); h comes back carried.
void poly1305_blocks_wide(uint64_t h[3], const uint64_t powers[4][3], const uint8_t* m, size_t groups);
#endif
