#include "crypto/poly1305.h"

#include "crypto/cipher_lanes.h"
#include "crypto/crypto_bytes.h"
#include "crypto/poly1305_wide.h"

namespace {

typedef unsigned __int128 u128;

constexpr uint64_t kMask44 = 0xfffffffffff;
constexpr uint64_t kMask42 = 0x3ffffffffff;

// h = h * r modulo 2^130 - 5, partly carried (h1 may exceed 44 bits by a
// little); s1 and s2 are r1 and r2 times 20.
inline void multiply(uint64_t& h0, uint64_t& h1, uint64_t& h2, const uint64_t r[3], uint64_t s1, uint64_t s2) {
    const u128 d0 = static_cast<u128>(h0) * r[0] + static_cast<u128>(h1) * s2 + static_cast<u128>(h2) * s1;
    u128 d1 = static_cast<u128>(h0) * r[1] + static_cast<u128>(h1) * r[0] + static_cast<u128>(h2) * s2;
    u128 d2 = static_cast<u128>(h0) * r[2] + static_cast<u128>(h1) * r[1] + static_cast<u128>(h2) * r[0];

    uint64_t c = static_cast<uint64_t>(d0 >> 44);
    h0 = static_cast<uint64_t>(d0) & kMask44;
    d1 += c;
    c = static_cast<uint64_t>(d1 >> 44);
    h1 = static_cast<uint64_t>(d1) & kMask44;
    d2 += c;
    c = static_cast<uint64_t>(d2 >> 42);
    h2 = static_cast<uint64_t>(d2) & kMask42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= kMask44;
    h1 += c;
}

// Adds each 16-byte block (with 2^128 set above it when `hibit`) to h and
// multiplies by r modulo 2^130 - 5.
void poly1305_blocks(poly1305_state* st, const uint8_t* m, size_t len, uint64_t hibit) {
    // 2^132 = 4 * 2^130 = 20 (mod 2^130 - 5): high limbs fold back times 20.
    const uint64_t r[3] = {st->r[0], st->r[1], st->r[2]};
    const uint64_t s1 = r[1] * 20, s2 = r[2] * 20;
    uint64_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2];
    while (len >= 16) {
        const uint64_t t0 = load64_le(m), t1 = load64_le(m + 8);
        h0 += t0 & kMask44;
        h1 += ((t0 >> 44) | (t1 << 20)) & kMask44;
        h2 += ((t1 >> 24) & kMask42) | hibit;
        multiply(h0, h1, h2, r, s1, s2);
        m += 16;
        len -= 16;
    }
    st->h[0] = h0;
    st->h[1] = h1;
    st->h[2] = h2;
}

#if POLY1305_HAVE_WIDE
// Below this many bytes the powers of r cost more than four lanes save.
constexpr size_t kWideMinimum = 256;

// Runs whole groups of four blocks through the AVX2 code when the processor
// has it; the bytes taken.
size_t poly1305_blocks_four_at_once(poly1305_state* st, const uint8_t* m, size_t len) {
    if (len < kWideMinimum || !lanes_wide()) return 0;
    if (!st->powers_ready) {
        const uint64_t s1 = st->r[1] * 20, s2 = st->r[2] * 20;
        uint64_t p[3] = {st->r[0], st->r[1], st->r[2]};
        memcpy(st->powers[0], p, sizeof p);
        for (int k = 1; k < 4; ++k) {
            multiply(p[0], p[1], p[2], st->r, s1, s2);
            memcpy(st->powers[k], p, sizeof p);
        }
        st->powers_ready = true;
    }
    const size_t groups = len / 64;
    poly1305_blocks_wide(st->h, st->powers, m, groups);
    return groups * 64;
}
#else
size_t poly1305_blocks_four_at_once(poly1305_state*, const uint8_t*, size_t) { return 0; }
#endif

}  // namespace

void poly1305_init(poly1305_state* st, const uint8_t key[32]) {
    const uint64_t t0 = load64_le(key), t1 = load64_le(key + 8);
    // r with the bits RFC 8439 clamps cleared.
    st->r[0] = t0 & 0xffc0fffffff;
    st->r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffff;
    st->r[2] = (t1 >> 24) & 0x00ffffffc0f;
    st->h[0] = st->h[1] = st->h[2] = 0;
    st->pad[0] = load64_le(key + 16);
    st->pad[1] = load64_le(key + 24);
    st->leftover = 0;
    st->powers_ready = false;
}

void poly1305_update(poly1305_state* st, const uint8_t* m, size_t len) {
    if (st->leftover > 0) {
        size_t want = 16 - st->leftover;
        if (want > len) want = len;
        memcpy(st->buffer + st->leftover, m, want);
        st->leftover += want;
        m += want;
        len -= want;
        if (st->leftover < 16) return;
        poly1305_blocks(st, st->buffer, 16, 1ULL << 40);
        st->leftover = 0;
    }
    const size_t whole = len & ~static_cast<size_t>(15);
    const size_t wide = poly1305_blocks_four_at_once(st, m, whole);
    if (whole > wide) poly1305_blocks(st, m + wide, whole - wide, 1ULL << 40);
    m += whole;
    len -= whole;
    if (len > 0) {
        memcpy(st->buffer, m, len);
        st->leftover = len;
    }
}

void poly1305_final(poly1305_state* st, uint8_t tag[16]) {
    if (st->leftover > 0) {
        // The last partial block carries its 1 bit right after its bytes.
        st->buffer[st->leftover] = 1;
        memset(st->buffer + st->leftover + 1, 0, 16 - st->leftover - 1);
        poly1305_blocks(st, st->buffer, 16, 0);
    }
    uint64_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2];

    // Carry h fully: two passes leave every limb within its width.
    for (int pass = 0; pass < 2; ++pass) poly1305_carry_pass(h0, h1, h2);

    // g = h + 5 - 2^130; take g when it did not go negative, i.e. h >= p.
    uint64_t g0 = h0 + 5;
    uint64_t c = g0 >> 44;
    g0 &= kMask44;
    uint64_t g1 = h1 + c;
    c = g1 >> 44;
    g1 &= kMask44;
    uint64_t g2 = h2 + c - (1ULL << 42);
    const uint64_t take_g = (g2 >> 63) - 1;  // all ones when g2 did not borrow
    h0 = (h0 & ~take_g) | (g0 & take_g);
    h1 = (h1 & ~take_g) | (g1 & take_g);
    h2 = (h2 & ~take_g) | (g2 & take_g);

    // tag = (h + pad) mod 2^128
    const uint64_t p0 = st->pad[0], p1 = st->pad[1];
    h0 += p0 & kMask44;
    c = h0 >> 44;
    h0 &= kMask44;
    h1 += (((p0 >> 44) | (p1 << 20)) & kMask44) + c;
    c = h1 >> 44;
    h1 &= kMask44;
    h2 += ((p1 >> 24) & kMask42) + c;
    h2 &= kMask42;

    store64_le(tag, h0 | (h1 << 44));
    store64_le(tag + 8, (h1 >> 20) | (h2 << 24));
    secure_memzero(st, sizeof *st);
}

void poly1305_mac(uint8_t tag[16], const uint8_t* m, size_t len, const uint8_t key[32]) {
    poly1305_state st;
    poly1305_init(&st, key);
    poly1305_update(&st, m, len);
    poly1305_final(&st, tag);
}
