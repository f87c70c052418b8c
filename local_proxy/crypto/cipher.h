// The records every cipher of velbo shares: the process's parameters (sizes
// and key), the per-direction state the relays hold, and the suite of six
// operations through which the relays reach the chosen cipher.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"

// Results of every cipher operation.
constexpr int kCipherOk = 0;         // done: the buffer holds the result
constexpr int kCipherNeedMore = -1;  // more input needed; nothing was output
constexpr int kCipherError = -2;     // drop the connection or the packet

constexpr size_t kCipherKeyStorage = 64;

struct cipher_info {
    int key_bits;  // 256
    int iv_size;   // bytes: 8 for salsa20, 24 for xchacha20-ietf-poly1305
};

struct cipher_params {
    int32_t method;  // always 0: one method per family
    cipher_info info;
    size_t nonce_len;  // 8 (the stream IV) or 24
    size_t key_len;    // 32; also the AEAD salt length
    size_t tag_len;    // 16 for the AEAD cipher, 0 for the stream cipher
    uint8_t key[kCipherKeyStorage];
};

// One direction of one TCP connection, or one UDP packet operation.
struct cipher_state {
    int32_t init;      // 0 nothing processed, 1 IV or salt handled, 2 first data processed
    uint64_t counter;  // stream cipher: data bytes processed since the IV
    const cipher_params* cipher;
    byte_buffer* pending;  // an incomplete IV or incomplete chunks between calls
    uint8_t salt[64];      // AEAD: the first key_len bytes
    uint8_t subkey[64];    // AEAD: this direction's key
    uint8_t nonce[32];     // stream: the IV in the first 8 bytes; AEAD: the 24-byte counter
};

// `capacity` is the growth hint: a buffer that must grow gets at least that
// many bytes.
using cipher_packet_fn = int (*)(byte_buffer* buf, const cipher_params* params, size_t capacity);
using cipher_stream_fn = int (*)(byte_buffer* buf, cipher_state* state, size_t capacity);
using cipher_ctx_init_fn = void (*)(const cipher_params* params, cipher_state* state, bool for_encryption);
using cipher_ctx_release_fn = void (*)(cipher_state* state);

struct cipher_suite {
    cipher_params* params;
    cipher_packet_fn encrypt_all;  // one UDP payload -> IV or salt + ciphertext
    cipher_packet_fn decrypt_all;  // and back
    cipher_stream_fn encrypt;      // a TCP direction's next bytes, in place
    cipher_stream_fn decrypt;
    cipher_ctx_init_fn ctx_init;   // zero-fills the state; for encryption, a fresh random IV or salt
    cipher_ctx_release_fn ctx_release;  // frees the pending input only
};

// Parameters with the given sizes and the key derived from the password
// (text up to its first zero byte); nullptr when allocation or derivation
// fails. Freed, key wiped, with cipher_params_free.
cipher_params* cipher_params_new(const char* password, size_t nonce_len, size_t tag_len);
void cipher_params_free(cipher_params* params);

// Fills `n` bytes from the random source; ends the program through FATAL when
// it cannot deliver, since an IV or salt must never be predictable.
void cipher_random_or_die(uint8_t* out, size_t n);

// Grows buf (to at least `capacity` bytes) so that n bytes fit from its idx on.
bool cipher_buffer_fit(byte_buffer* buf, size_t n, size_t capacity);

// The state's pending-input buffer, created on first use (growth hint
// `capacity`); nullptr when it cannot be allocated.
byte_buffer* cipher_pending(cipher_state* state, size_t capacity);

// Frees the pending-input buffer, if any.
void cipher_pending_release(cipher_state* state);
