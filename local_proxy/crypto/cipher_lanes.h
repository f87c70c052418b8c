// Several 64-byte key-stream blocks computed side by side for Salsa20 and
// ChaCha20: word i of every block sits in one vector, lane j of it belonging to
// block j. Written once with GCC vector extensions; compiled for 4 lanes
// (SSE2, the x86-64 baseline, or any other target's vectors) and, on x86-64
// processors that have it, for 8 lanes with AVX2.
//
// Vectors are passed by reference only: by value, 32-byte vectors would change
// the calling convention between the two compilations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "crypto/crypto_bytes.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the lane kernels store words in host order");

#define LANES_INLINE inline __attribute__((always_inline))

#if defined(__x86_64__)
#define LANES_HAVE_WIDE 1
#define LANES_WIDE_TARGET __attribute__((target("avx2")))
#else
#define LANES_HAVE_WIDE 0
#endif

template <int L>
struct lane_types {
    typedef uint32_t u32 __attribute__((vector_size(4 * L)));
};
template <int L>
using u32x = typename lane_types<L>::u32;
typedef uint32_t u32x4 __attribute__((vector_size(16)));

// Whether the 8-lane kernels run on this processor.
bool lanes_wide();
#ifdef VELBO_TEST_SEAMS  // test builds only, never the shipped program
// Tests turn the 8-lane kernels off (and on again where the processor has them)
// to cover both compilations.
void set_lanes_wide_for_testing(bool enabled);
#endif

// Two-vector shuffle with constant lane indices, in either compiler's spelling.
#if defined(__clang__)
#define LANES_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define LANES_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, std::remove_reference_t<decltype(a)>{__VA_ARGS__})
#endif

// Rotations by whole bytes become one byte shuffle with AVX2 (vpshufb), and
// by 16 bits two word shuffles with SSE2; all others are two shifts and an OR
// (clang finds the shuffles in those by itself).
template <int N, class V>
LANES_INLINE void rotl_in_place(V& x) {
#if defined(__clang__)
    x = (x << N) | (x >> (32 - N));
#else
    if constexpr (sizeof(V) == 32 && N % 8 == 0) {
        typedef uint8_t u8x32 __attribute__((vector_size(32)));
        // Byte p of each word takes byte p - N/8 (mod 4) of the same word.
        u8x32 mask;
        for (int i = 0; i < 32; ++i) mask[i] = static_cast<uint8_t>((i & ~3) | ((i - N / 8) & 3));
        x = reinterpret_cast<V>(__builtin_shuffle(reinterpret_cast<u8x32>(x), mask));
    } else if constexpr (sizeof(V) == 16 && N == 16) {
        typedef uint16_t u16x8 __attribute__((vector_size(16)));
        x = reinterpret_cast<V>(__builtin_shuffle(reinterpret_cast<u16x8>(x), u16x8{1, 0, 3, 2, 5, 4, 7, 6}));
    } else {
        x = (x << N) | (x >> (32 - N));
    }
#endif
}

template <int N, class V>
LANES_INLINE void xor_rotl(V& dst, const V& t) {
    dst ^= (t << N) | (t >> (32 - N));
}

template <int L>
LANES_INLINE void broadcast(u32x<L>& v, uint32_t w) {
    v = u32x<L>{} + w;
}

// Turns four word vectors into block order: afterwards a holds words 0..3 of
// blocks 0 (and 4 in the upper half of 8 lanes), b of blocks 1 (5), c of 2 (6),
// d of 3 (7).
template <int L>
LANES_INLINE void transpose4(u32x<L>& a, u32x<L>& b, u32x<L>& c, u32x<L>& d) {
    using V = u32x<L>;
    V t0, t1, t2, t3;
    if constexpr (L == 4) {
        t0 = LANES_SHUFFLE(a, b, 0, 4, 1, 5);
        t1 = LANES_SHUFFLE(a, b, 2, 6, 3, 7);
        t2 = LANES_SHUFFLE(c, d, 0, 4, 1, 5);
        t3 = LANES_SHUFFLE(c, d, 2, 6, 3, 7);
        a = LANES_SHUFFLE(t0, t2, 0, 1, 4, 5);
        b = LANES_SHUFFLE(t0, t2, 2, 3, 6, 7);
        c = LANES_SHUFFLE(t1, t3, 0, 1, 4, 5);
        d = LANES_SHUFFLE(t1, t3, 2, 3, 6, 7);
    } else {
        static_assert(L == 8);
        t0 = LANES_SHUFFLE(a, b, 0, 8, 1, 9, 4, 12, 5, 13);
        t1 = LANES_SHUFFLE(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
        t2 = LANES_SHUFFLE(c, d, 0, 8, 1, 9, 4, 12, 5, 13);
        t3 = LANES_SHUFFLE(c, d, 2, 10, 3, 11, 6, 14, 7, 15);
        a = LANES_SHUFFLE(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
        b = LANES_SHUFFLE(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
        c = LANES_SHUFFLE(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
        d = LANES_SHUFFLE(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    }
}

// Writes the L blocks held word-major in x as L * 64 bytes at out, XORed with
// the same number of bytes at in (plain key stream when in is null). Each 16
// bytes are read before they are written, in ascending order, so out may lie
// anywhere at or before in (decryption that moves data towards the front).
template <int L>
LANES_INLINE void lanes_store(uint8_t* out, const uint8_t* in, u32x<L> (&x)[16]) {
    for (int k = 0; k < 4; ++k) transpose4<L>(x[4 * k], x[4 * k + 1], x[4 * k + 2], x[4 * k + 3]);
    for (int h = 0; h < L / 4; ++h) {
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 4; ++k) {
                const size_t off = static_cast<size_t>((j + 4 * h) * 64 + 16 * k);
                u32x4 v;
                memcpy(&v, reinterpret_cast<const char*>(&x[4 * k + j]) + 16 * h, 16);
                if (in) {
                    u32x4 m;
                    memcpy(&m, in + off, 16);
                    v ^= m;
                }
                memcpy(out + off, &v, 16);
            }
        }
    }
}

// The kernels of one cipher C, which provides
//   template <class V> static void rounds(V (&x)[16]);   all its rounds, V a word or vector
//   static constexpr int kCounterWord;                   the block counter's (low) word
//   static constexpr bool kCounter64;                    the next word holds its high half
// A block is rounds(input) + input, stored as 16 little-endian words.
struct lane_kernels {
    void (*four)(uint8_t* out, const uint8_t* in, size_t groups, const uint32_t base[16], uint64_t counter);
    void (*eight)(uint8_t* out, const uint8_t* in, size_t groups, const uint32_t base[16], uint64_t counter);
    void (*one)(uint8_t out[64], const uint32_t base[16], uint64_t counter);
};

// `groups` runs of L blocks of the input words `base` from block `counter` on,
// XORed with in (plain key stream when in is null).
template <class C, int L>
LANES_INLINE void lanes_run(uint8_t* out, const uint8_t* in, size_t groups, const uint32_t base[16],
                            uint64_t counter) {
    using V = u32x<L>;
    V s[16], x[16];
    for (int i = 0; i < 16; ++i) broadcast<L>(s[i], base[i]);
    for (; groups > 0; --groups) {
        uint32_t lo[L], hi[L];
        for (int j = 0; j < L; ++j) {
            lo[j] = static_cast<uint32_t>(counter + j);
            hi[j] = static_cast<uint32_t>((counter + j) >> 32);
        }
        memcpy(&s[C::kCounterWord], lo, sizeof lo);
        if constexpr (C::kCounter64) memcpy(&s[C::kCounterWord + 1], hi, sizeof hi);
        for (int i = 0; i < 16; ++i) x[i] = s[i];
        C::rounds(x);
        for (int i = 0; i < 16; ++i) x[i] += s[i];
        lanes_store<L>(out, in, x);
        out += 64 * L;
        if (in) in += 64 * L;
        counter += L;
    }
    secure_memzero(s, sizeof s);
    secure_memzero(x, sizeof x);
}

template <class C>
void lanes_four(uint8_t* out, const uint8_t* in, size_t groups, const uint32_t base[16], uint64_t counter) {
    lanes_run<C, 4>(out, in, groups, base, counter);
}

#if LANES_HAVE_WIDE
template <class C>
LANES_WIDE_TARGET void lanes_eight(uint8_t* out, const uint8_t* in, size_t groups, const uint32_t base[16],
                                   uint64_t counter) {
    lanes_run<C, 8>(out, in, groups, base, counter);
}
#endif

template <class C>
void lanes_one(uint8_t out[64], const uint32_t base[16], uint64_t counter) {
    uint32_t s[16], x[16];
    memcpy(s, base, sizeof s);
    s[C::kCounterWord] = static_cast<uint32_t>(counter);
    if constexpr (C::kCounter64) s[C::kCounterWord + 1] = static_cast<uint32_t>(counter >> 32);
    memcpy(x, s, sizeof x);
    C::rounds(x);
    for (int i = 0; i < 16; ++i) store32_le(out + 4 * i, x[i] + s[i]);
    secure_memzero(s, sizeof s);
    secure_memzero(x, sizeof x);
}

template <class C>
constexpr lane_kernels make_lane_kernels() {
#if LANES_HAVE_WIDE
    return {lanes_four<C>, lanes_eight<C>, lanes_one<C>};
#else
    return {lanes_four<C>, nullptr, lanes_one<C>};
#endif
}

// XORs len bytes of in with the key stream from block `counter` on: 8 lanes
// where the processor has them, then 4, then the last blocks through a
// key-stream buffer that is wiped afterwards. out may equal in or lie before
// it, overlapping or not (bytes are read before they are written, in
// ascending order); it must not lie after in within its reach.
void lanes_xor(uint8_t* out, const uint8_t* in, size_t len, const uint32_t base[16], uint64_t counter,
               const lane_kernels& k);
