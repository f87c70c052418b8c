// Keys: the cipher key from the password text (the EVP_BytesToKey scheme with
// MD5, one round, no salt) and the AEAD cipher's per-direction subkeys (HKDF
// with SHA-1). The digests and HMAC are mbedtls's.
#pragma once

#include <cstddef>
#include <cstdint>

struct cipher_state;

// key = MD5(pw) || MD5(MD5(pw) || pw) || ..., cut to key_len bytes; pw is the
// text up to its first zero byte (nullptr reads as empty). Returns key_len, or
// 0 when the digest context cannot be set up.
size_t derive_key_md5(const char* password, uint8_t* key, size_t key_len);

// HKDF (RFC 5869) with SHA-1. 0 on success, non-zero on failure (an output of
// more than 255 hash blocks). No salt means a hash-length block of zeros.
int hkdf_sha1_extract(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len, uint8_t prk[20]);
int hkdf_sha1_expand(const uint8_t* prk, size_t prk_len, const uint8_t* info, size_t info_len, uint8_t* okm,
                     size_t okm_len);
int hkdf_sha1(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len, const uint8_t* info,
              size_t info_len, uint8_t* okm, size_t okm_len);

// subkey = HKDF-SHA1(salt = the state's salt, ikm = the key, info "ss-subkey"),
// key_len bytes; then zeroes the nonce.
void aead_derive_subkey(cipher_state* state);
