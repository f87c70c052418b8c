// Salsa20/20 with a 256-bit key and a 64-bit nonce and block counter.
#pragma once

#include <cstddef>
#include <cstdint>

// One 64-byte key-stream block: `in` is the nonce (8 bytes) followed by the
// block counter (8 bytes, little-endian).
void salsa20_core(uint8_t out[64], const uint8_t in[16], const uint8_t key[32]);

// XORs len bytes of in with the key stream of (key, nonce) starting at block
// `ic`; the 64-bit counter wraps after 2^64 - 1. out may equal in but must not
// otherwise overlap it. Returns 0.
int salsa20_xor_ic(uint8_t* out, const uint8_t* in, size_t len, const uint8_t nonce[8], uint64_t ic,
                   const uint8_t key[32]);
