#include "crypto/cipher.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/alloc.h"
#include "crypto/crypto_bytes.h"
#include "crypto/key_derivation.h"
#include "common/log.h"
#include "common/random_source.h"

cipher_params* cipher_params_new(const char* password, size_t nonce_len, size_t tag_len) {
    auto* params = static_cast<cipher_params*>(safe_calloc(sizeof(cipher_params)));
    if (!params) return nullptr;
    params->method = 0;
    params->info = {256, static_cast<int>(nonce_len)};
    params->nonce_len = nonce_len;
    params->key_len = 32;
    params->tag_len = tag_len;
    if (derive_key_md5(password, params->key, params->key_len) == 0) {
        cipher_params_free(params);
        return nullptr;
    }
    return params;
}

void cipher_params_free(cipher_params* params) {
    if (!params) return;
    secure_memzero(params, sizeof *params);
    free(params);
}

void cipher_random_or_die(uint8_t* out, size_t n) {
    if (random_bytes(out, static_cast<long>(n)) != 0) FATAL("random source failed: refusing a predictable IV or salt");
}

bool cipher_buffer_fit(byte_buffer* buf, size_t n, size_t capacity) {
    const size_t end = static_cast<size_t>(buf->idx) + n;
    if (end <= buf->capacity) return true;
    if (end >= INT32_MAX) return false;
    const int32_t hint = capacity < INT32_MAX ? static_cast<int32_t>(capacity) : INT32_MAX;
    return buffer_realloc(buf, static_cast<int32_t>(end), hint) >= 0;
}

byte_buffer* cipher_pending(cipher_state* state, size_t capacity) {
    if (state->pending) return state->pending;
    auto* pending = static_cast<byte_buffer*>(safe_calloc(sizeof(byte_buffer)));
    if (!pending) return nullptr;
    if (buffer_alloc(pending, static_cast<uint32_t>(capacity < INT32_MAX ? capacity : INT32_MAX), 0) < 0) {
        free(pending);
        return nullptr;
    }
    state->pending = pending;
    return pending;
}

void cipher_pending_release(cipher_state* state) {
    if (!state || !state->pending) return;
    buffer_free(state->pending);
    free(state->pending);
    state->pending = nullptr;
}
