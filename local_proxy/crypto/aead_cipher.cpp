#include "crypto/aead_cipher.h"

#include <cstring>
#include <utility>

#include "crypto/crypto_bytes.h"
#include "crypto/key_derivation.h"
#include "common/log.h"
#include "crypto/xchacha20poly1305.h"

namespace {

constexpr size_t kNonceLen = 24;
constexpr size_t kTagLen = kAeadTagLen;
constexpr size_t kSealedLenLen = 2 + kTagLen;
constexpr size_t kChunkOverhead = kAeadChunkOverhead;
static_assert(kChunkOverhead == kSealedLenLen + kTagLen);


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
    uint8_t* p = held_bytes(buf);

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

namespace {

// Moves n bytes from the front of the input into the pending buffer.
bool stash(cipher_state* state, const uint8_t*& in, size_t& left, size_t n, size_t capacity) {
    if (n == 0) return true;
    byte_buffer* pending = cipher_pending(state, capacity);
    if (!pending) return false;
    const size_t have = static_cast<size_t>(pending->len);
    if (!cipher_buffer_fit(pending, have + n, capacity)) return false;
    memcpy(pending->data + have, in, n);
    pending->len = static_cast<int32_t>(have + n);
    in += n;
    left -= n;
    return true;
}

size_t pending_len(const cipher_state* state) {
    return state->pending ? static_cast<size_t>(state->pending->len) : 0;
}

// The payload length a sealed length field announces (opened with the
// current nonce, which does not advance); 0 when the tag is wrong or the
// length is zero, both errors.
size_t open_length(cipher_state* state, const uint8_t* sealed) {
    uint8_t len_bytes[2];
    if (!open(state, len_bytes, sealed, kSealedLenLen, false)) return 0;
    return ((static_cast<size_t>(len_bytes[0]) << 8) | len_bytes[1]) & kAeadMaxChunk;
}

// Opens the whole chunks at in to out, which lies at or before in or in
// another block; stops at the first incomplete one. -1 on a wrong tag or a
// zero length, else the plaintext bytes written.
long open_chunks(cipher_state* state, uint8_t* out, const uint8_t*& in, size_t& left) {
    size_t produced = 0;
    while (left > kChunkOverhead) {
        const size_t len = open_length(state, in);
        if (len == 0) return -1;
        if (left < kChunkOverhead + len) break;  // the length is opened again next time
        nonce_increment(state->nonce, kNonceLen);
        if (!open(state, out + produced, in + kSealedLenLen, len + kTagLen, true)) return -1;
        produced += len;
        in += kChunkOverhead + len;
        left -= kChunkOverhead + len;
    }
    return static_cast<long>(produced);
}

}  // namespace

// Whole chunks open where they lie in the caller's buffer, their plaintext
// moving towards its front; only a chunk that is not yet complete waits in the
// pending buffer. A chunk begun in an earlier read is completed there from the
// front of this read; when its plaintext does not fit into the bytes this read
// gave up for it, it stays there and the rest of the read opens behind it, and
// the two blocks change places, so that nothing is copied twice.
int aead_decrypt(byte_buffer* buf, cipher_state* state, size_t capacity) {
    if (!buf || !state) return kCipherError;
    uint8_t* const front = held_bytes(buf);
    const uint8_t* in = front;
    size_t left = static_cast<size_t>(buf->len);
    buf->len = 0;  // from here on the buffer holds only plaintext

    const size_t salt_len = state->cipher->key_len;
    if (state->init == 0) {
        const size_t have = pending_len(state);
        if (have + left <= salt_len) return stash(state, in, left, left, capacity) ? kCipherNeedMore : kCipherError;
        const size_t from_input = salt_len - have;
        if (have > 0) memcpy(state->salt, state->pending->data, have);
        memcpy(state->salt + have, in, from_input);
        in += from_input;
        left -= from_input;
        cipher_pending_release(state);
        aead_derive_subkey(state);
        state->init = 1;
    }

    uint8_t* out = front;    // where the next plaintext goes
    byte_buffer* swapped = nullptr;  // the pending block, when the output moved into it
    size_t produced = 0;
    if (const size_t have = pending_len(state); have > 0) {
        byte_buffer* pending = state->pending;
        if (have + left <= kChunkOverhead) return stash(state, in, left, left, capacity) ? kCipherNeedMore : kCipherError;
        if (have < kSealedLenLen && !stash(state, in, left, kSealedLenLen - have, capacity)) return kCipherError;
        const size_t len = open_length(state, reinterpret_cast<const uint8_t*>(pending->data));
        if (len == 0) return kCipherError;
        const size_t whole = kChunkOverhead + len;
        const size_t missing = whole - static_cast<size_t>(pending->len);
        if (left < missing) return stash(state, in, left, left, capacity) ? kCipherNeedMore : kCipherError;
        if (!stash(state, in, left, missing, capacity)) return kCipherError;
        nonce_increment(state->nonce, kNonceLen);
        const uint8_t* sealed = reinterpret_cast<const uint8_t*>(pending->data) + kSealedLenLen;
        const size_t freed = static_cast<size_t>(in - front);
        if (len <= freed) {
            if (!open(state, out, sealed, len + kTagLen, true)) return kCipherError;
            pending->len = 0;
        } else {
            // The rest of this read (at most `left` bytes of plaintext) opens
            // behind this chunk's plaintext in the pending block.
            if (!cipher_buffer_fit(pending, len + left, capacity)) return kCipherError;
            sealed = reinterpret_cast<const uint8_t*>(pending->data) + kSealedLenLen;
            uint8_t* start = reinterpret_cast<uint8_t*>(pending->data);
            if (!open(state, start, sealed, len + kTagLen, true)) return kCipherError;
            out = start;
            swapped = pending;
        }
        produced = len;
    }

    const long opened = open_chunks(state, out + produced, in, left);
    if (opened < 0) return kCipherError;
    produced += static_cast<size_t>(opened);

    if (swapped) {
        // The plaintext lives in the pending block and the incomplete rest in
        // the caller's: exchange the blocks, the rest moving to the front.
        std::swap(buf->data, swapped->data);
        std::swap(buf->capacity, swapped->capacity);
        buf->idx = 0;
        if (left > 0) memmove(swapped->data, in, left);  // `in` points into the block now held there
        swapped->idx = 0;
        swapped->len = static_cast<int32_t>(left);
    } else if (!stash(state, in, left, left, capacity)) {
        return kCipherError;
    }
    if (pending_len(state) == 0) cipher_pending_release(state);  // idle directions keep no block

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
    uint8_t* p = held_bytes(buf);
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
    uint8_t* p = held_bytes(buf);
    memcpy(state.salt, p, salt_len);
    aead_derive_subkey(&state);
    memmove(p, p + salt_len, n - salt_len);
    const bool ok = open(&state, p, p, n - salt_len, false);
    secure_memzero(&state, sizeof state);
    if (!ok) return fail(buf);
    buf->len = static_cast<int32_t>(n - salt_len - kTagLen);
    return kCipherOk;
}
