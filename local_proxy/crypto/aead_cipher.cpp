#include "crypto/aead_cipher.h"

#include <cstring>

#include "crypto/crypto_bytes.h"
#include "crypto/key_derivation.h"
#include "common/log.h"
#include "crypto/xchacha20poly1305.h"

namespace {

constexpr size_t kNonceLen = 24;
constexpr size_t kTagLen = kAeadTagLen;
constexpr size_t kSealedLenLen = 2 + kTagLen;
constexpr size_t kChunkOverhead = kSealedLenLen + kTagLen;  // 34

uint8_t* held(byte_buffer* buf) { return reinterpret_cast<uint8_t*>(buf->data) + buf->idx; }

// Seals n bytes in place at p (the tag lands at p + n) with the current nonce,
// then advances it.
void seal(cipher_state* state, uint8_t* p, size_t n) {
    xchacha20poly1305_ietf_encrypt(p, nullptr, p, n, nullptr, 0, state->nonce, state->subkey);
    nonce_increment(state->nonce, kNonceLen);
}

// Opens n sealed bytes (tag included) from in to out with the current nonce;
// the nonce advances only when `advance` is set and the tag was right.
bool open(cipher_state* state, uint8_t* out, const uint8_t* in, size_t n, bool advance) {
    if (xchacha20poly1305_ietf_decrypt(out, nullptr, in, n, nullptr, 0, state->nonce, state->subkey) != 0)
        return false;
    if (advance) nonce_increment(state->nonce, kNonceLen);
    return true;
}

int fail(byte_buffer* buf) {
    buf->len = 0;
    return kCipherError;
}

}  // namespace

cipher_params* aead_init(const char* password, const char* method) {
    if (!method || strcmp(method, "xchacha20-ietf-poly1305") != 0) {
        LOGW("invalid aead cipher: %s (supported: xchacha20-ietf-poly1305)",
             method ? log_escape(method).c_str() : "(null)");
        return nullptr;
    }
    return cipher_params_new(password, kNonceLen, kTagLen);
}

void aead_ctx_init(const cipher_params* params, cipher_state* state, bool for_encryption) {
    memset(state, 0, sizeof *state);
    state->cipher = params;
    if (for_encryption) cipher_random_or_die(state->salt, params->key_len);
}

void aead_ctx_release(cipher_state* state) { cipher_pending_release(state); }

int aead_encrypt(byte_buffer* buf, cipher_state* state, size_t capacity) {
    if (!buf || !state) return kCipherError;
    const size_t n = static_cast<size_t>(buf->len);
    if (n == 0) return kCipherOk;
    const size_t salt_len = state->init == 0 ? state->cipher->key_len : 0;
    const size_t chunks = (n + kAeadMaxChunk - 1) / kAeadMaxChunk;
    const size_t out_len = salt_len + chunks * kChunkOverhead + n;
    if (!cipher_buffer_fit(buf, out_len, capacity)) return kCipherError;
    uint8_t* p = held(buf);

    // Move each chunk's bytes to where its sealed payload goes, last chunk
    // first so that none overwrites one not yet moved.
    for (size_t i = chunks; i-- > 0;) {
        const size_t from = i * kAeadMaxChunk;
        const size_t len = i + 1 < chunks ? kAeadMaxChunk : n - from;
        memmove(p + salt_len + i * kChunkOverhead + kSealedLenLen + from, p + from, len);
    }
    if (salt_len > 0) {
        memcpy(p, state->salt, salt_len);
        aead_derive_subkey(state);
        state->init = 1;
    }
    uint8_t* chunk = p + salt_len;
    for (size_t i = 0; i < chunks; ++i) {
        const size_t len = i + 1 < chunks ? kAeadMaxChunk : n - i * kAeadMaxChunk;
        chunk[0] = static_cast<uint8_t>(len >> 8);
        chunk[1] = static_cast<uint8_t>(len);
        seal(state, chunk, 2);
        seal(state, chunk + kSealedLenLen, len);
        chunk += kChunkOverhead + len;
    }
    buf->len = static_cast<int32_t>(out_len);
    return kCipherOk;
}

int aead_decrypt(byte_buffer* buf, cipher_state* state, size_t capacity) {
    if (!buf || !state) return kCipherError;
    byte_buffer* pending = cipher_pending(state, capacity);
    if (!pending) return fail(buf);
    const size_t n = static_cast<size_t>(buf->len);
    if (n > 0) {
        const size_t have = static_cast<size_t>(pending->len);
        if (!cipher_buffer_fit(pending, have + n, capacity)) return fail(buf);
        memcpy(pending->data + have, held(buf), n);
        pending->len = static_cast<int32_t>(have + n);
    }
    buf->len = 0;  // every received byte now lives in the pending input

    const uint8_t* in = reinterpret_cast<const uint8_t*>(pending->data);
    size_t left = static_cast<size_t>(pending->len);
    const size_t salt_len = state->cipher->key_len;
    if (state->init == 0) {
        if (left <= salt_len) return kCipherNeedMore;
        memcpy(state->salt, in, salt_len);
        aead_derive_subkey(state);
        state->init = 1;
        in += salt_len;
        left -= salt_len;
    }
    // The plaintext is never longer than the pending ciphertext.
    if (!cipher_buffer_fit(buf, left, capacity)) return fail(buf);
    uint8_t* out = held(buf);
    size_t produced = 0;
    while (left > kChunkOverhead) {
        uint8_t len_bytes[2];
        if (!open(state, len_bytes, in, kSealedLenLen, false)) return fail(buf);
        const size_t len = ((static_cast<size_t>(len_bytes[0]) << 8) | len_bytes[1]) & kAeadMaxChunk;
        if (len == 0) return fail(buf);
        if (left < kChunkOverhead + len) break;  // the length is opened again next time
        nonce_increment(state->nonce, kNonceLen);
        if (!open(state, out + produced, in + kSealedLenLen, len + kTagLen, true)) return fail(buf);
        produced += len;
        in += kChunkOverhead + len;
        left -= kChunkOverhead + len;
    }
    // Keep only the incomplete rest.
    memmove(pending->data, in, left);
    pending->len = static_cast<int32_t>(left);
    if (produced == 0) return kCipherNeedMore;
    buf->len = static_cast<int32_t>(produced);
    if (state->init == 1) state->init = 2;
    return kCipherOk;
}

int aead_encrypt_all(byte_buffer* buf, const cipher_params* params, size_t capacity) {
    if (!buf || !params) return kCipherError;
    const size_t n = static_cast<size_t>(buf->len);
    const size_t salt_len = params->key_len;
    if (!cipher_buffer_fit(buf, salt_len + n + kTagLen, capacity)) return kCipherError;
    cipher_state state;
    aead_ctx_init(params, &state, true);
    aead_derive_subkey(&state);
    uint8_t* p = held(buf);
    memmove(p + salt_len, p, n);
    memcpy(p, state.salt, salt_len);
    seal(&state, p + salt_len, n);
    buf->len = static_cast<int32_t>(salt_len + n + kTagLen);
    aead_ctx_release(&state);
    secure_memzero(&state, sizeof state);
    return kCipherOk;
}

int aead_decrypt_all(byte_buffer* buf, const cipher_params* params, size_t capacity) {
    (void)capacity;  // the payload is shorter than the packet
    if (!buf || !params) return kCipherError;
    const size_t n = static_cast<size_t>(buf->len);
    const size_t salt_len = params->key_len;
    if (n <= salt_len + kTagLen) return fail(buf);
    cipher_state state;
    aead_ctx_init(params, &state, false);
    uint8_t* p = held(buf);
    memcpy(state.salt, p, salt_len);
    aead_derive_subkey(&state);
    memmove(p, p + salt_len, n - salt_len);
    const bool ok = open(&state, p, p, n - salt_len, false);
    secure_memzero(&state, sizeof state);
    if (!ok) return fail(buf);
    buf->len = static_cast<int32_t>(n - salt_len - kTagLen);
    return kCipherOk;
}
