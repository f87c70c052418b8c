// ChaCha20-Poly1305 as in RFC 8439 (96-bit nonce) and its extended-nonce form
// XChaCha20-Poly1305, IETF variant (24-byte nonce: HChaCha20 of the key and the
// first 16 nonce bytes is the key, four zero bytes and the last 8 the nonce).
// A 32-byte key and a 16-byte tag after the ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kAeadTagLen = 16;

// Seal: out receives m_len bytes of ciphertext, then the tag; out may equal m
// but must not otherwise overlap it. *out_len, when given, becomes m_len + 16.
// Returns 0.
// Open: c holds c_len bytes, ciphertext and tag; out may equal c or lie
// before it, overlapping or not (chunks move forward as they open). Returns 0 and
// sets *out_len to c_len - 16, or -1 when c_len < 16 or the tag is wrong, with
// nothing written to out. The tag is compared in constant time.
int chacha20poly1305_ietf_encrypt(uint8_t* out, size_t* out_len, const uint8_t* m, size_t m_len,
                                  const uint8_t* ad, size_t ad_len, const uint8_t nonce[12], const uint8_t key[32]);
int chacha20poly1305_ietf_decrypt(uint8_t* out, size_t* out_len, const uint8_t* c, size_t c_len,
                                  const uint8_t* ad, size_t ad_len, const uint8_t nonce[12], const uint8_t key[32]);

int xchacha20poly1305_ietf_encrypt(uint8_t* out, size_t* out_len, const uint8_t* m, size_t m_len,
                                   const uint8_t* ad, size_t ad_len, const uint8_t nonce[24], const uint8_t key[32]);
int xchacha20poly1305_ietf_decrypt(uint8_t* out, size_t* out_len, const uint8_t* c, size_t c_len,
                                   const uint8_t* ad, size_t ad_len, const uint8_t nonce[24], const uint8_t key[32]);
