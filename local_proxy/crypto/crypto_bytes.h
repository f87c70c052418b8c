// Byte-level helpers shared by the cipher code: little-endian words, wiping,
// the AEAD nonce counter and a constant-time comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace crypto_detail {
template <class T>
inline T to_le(T v) {
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
        if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
        else return __builtin_bswap64(v);
    }
    return v;
}
}  // namespace crypto_detail

inline uint32_t load32_le(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return crypto_detail::to_le(v);
}

inline uint64_t load64_le(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return crypto_detail::to_le(v);
}

inline void store32_le(uint8_t* p, uint32_t v) {
    v = crypto_detail::to_le(v);
    memcpy(p, &v, 4);
}

inline void store64_le(uint8_t* p, uint64_t v) {
    v = crypto_detail::to_le(v);
    memcpy(p, &v, 8);
}

// Wipes memory in a way the compiler may not drop as a dead store.
void secure_memzero(void* p, size_t len);

// Adds 1 to the little-endian number of `len` bytes at `nonce`, carrying
// through every byte (the time taken does not depend on the value).
void nonce_increment(uint8_t* nonce, size_t len);

// 0 when the n bytes are equal, else non-zero; the time does not depend on
// where they differ.
int constant_time_differ(const uint8_t* a, const uint8_t* b, size_t n);
