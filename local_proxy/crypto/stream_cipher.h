// The stream cipher "salsa20": each TCP direction is an 8-byte IV followed by
// the data XORed with one continuous Salsa20 key stream; each UDP packet is a
// fresh IV followed by the packet XORed from stream byte 0.
#pragma once

#include "crypto/cipher.h"

// Parameters for "salsa20" (key from the password); nullptr, after a warning,
// for any other method or when allocation or derivation fails.
cipher_params* stream_init(const char* password, const char* method);

void stream_ctx_init(const cipher_params* params, cipher_state* state, bool for_encryption);
void stream_ctx_release(cipher_state* state);

// In place; the first call of a direction puts the IV in front. 0 or -2.
int stream_encrypt(byte_buffer* buf, cipher_state* state, size_t capacity);
// In place; -1 until the IV is complete and whenever no data follows it.
int stream_decrypt(byte_buffer* buf, cipher_state* state, size_t capacity);

int stream_encrypt_all(byte_buffer* buf, const cipher_params* params, size_t capacity);
// -2 for a packet of 8 bytes or fewer.
int stream_decrypt_all(byte_buffer* buf, const cipher_params* params, size_t capacity);
