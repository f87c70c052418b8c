// The AEAD cipher "xchacha20-ietf-poly1305": each TCP direction is a 32-byte
// salt followed by chunks, each a sealed 2-byte big-endian length (low 14 bits)
// and the sealed payload of 1 to 16383 bytes, every seal and open advancing the
// little-endian nonce by one; each UDP packet is a fresh salt and one sealed
// payload under the zero nonce. Every direction and packet has its own subkey.
#pragma once

#include "crypto/cipher.h"

constexpr size_t kAeadMaxChunk = 0x3FFF;
// What sealing adds to each chunk: the sealed length (2 bytes and a tag) and
// the payload's tag.
constexpr size_t kAeadChunkOverhead = 2 + 16 + 16;

// Parameters for "xchacha20-ietf-poly1305" (key from the password); nullptr,
// after a warning, for any other method or when allocation or derivation fails.
cipher_params* aead_init(const char* password, const char* method);

void aead_ctx_init(const cipher_params* params, cipher_state* state, bool for_encryption);
void aead_ctx_release(cipher_state* state);

// Replaces the data by its sealed form (the salt first on a direction's first
// call); more than 16383 bytes become several chunks. An empty buffer stays
// empty. 0 or -2.
int aead_encrypt(byte_buffer* buf, cipher_state* state, size_t capacity);
// Moves the data into the pending input and replaces it by the plaintext of
// every chunk now complete: 0; -1 (buffer empty) while no chunk is complete;
// -2 (buffer empty) on a wrong tag or a zero length.
int aead_decrypt(byte_buffer* buf, cipher_state* state, size_t capacity);

int aead_encrypt_all(byte_buffer* buf, const cipher_params* params, size_t capacity);
// -2 (buffer empty) for a packet of 48 bytes or fewer or a wrong tag.
int aead_decrypt_all(byte_buffer* buf, const cipher_params* params, size_t capacity);
