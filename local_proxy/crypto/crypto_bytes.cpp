#include "crypto/crypto_bytes.h"

void secure_memzero(void* p, size_t len) {
    if (len == 0) return;
    memset(p, 0, len);
    // The empty asm claims to read the memory, so the memset must happen.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void nonce_increment(uint8_t* nonce, size_t len) {
    unsigned carry = 1;
    for (size_t i = 0; i < len; ++i) {
        carry += nonce[i];
        nonce[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
}

int constant_time_differ(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t d = 0;
    for (size_t i = 0; i < n; ++i) d |= a[i] ^ b[i];
    // Forces d through a register so the loop cannot be turned into an early exit.
    __asm__("" : "+r"(d));
    return d;
}
