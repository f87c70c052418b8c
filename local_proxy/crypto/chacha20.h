// ChaCha20 (20 rounds, 256-bit key) in the IETF form of RFC 8439: a 32-bit
// block counter and a 96-bit nonce; and HChaCha20, which turns a key and a
// 128-bit input into a subkey.
#pragma once

#include <cstddef>
#include <cstdint>

// Key-stream block `counter` of (key, nonce).
void chacha20_block(uint8_t out[64], const uint8_t key[32], uint32_t counter, const uint8_t nonce[12]);

// XORs len bytes of in with the key stream of (key, nonce) from block `ic` on;
// the counter wraps after 2^32 - 1 blocks (256 GiB, far beyond any caller).
// out may equal in or lie before it, overlapping or not.
void chacha20_ietf_xor_ic(uint8_t* out, const uint8_t* in, size_t len, const uint8_t nonce[12], uint32_t ic,
                          const uint8_t key[32]);

void hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t in[16]);
