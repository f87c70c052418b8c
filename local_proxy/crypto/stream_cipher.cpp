/*
 * Encrypts and decrypts byte buffers with Salsa20, carrying an 8-byte IV in front of the data. For
 * a TCP direction, stream_ctx_init prepares a state, repeated stream_encrypt or stream_decrypt
 * calls advance its byte counter, and stream_ctx_release ends it; the calls must follow the order
 * of the data. The _all functions do the same for one packet with a state of their own. No tag is
 * added or checked, so altered data decrypts without an error.
 */
#include "crypto/stream_cipher.h"

#include <cstring>

#include "crypto/crypto_bytes.h"
#include "common/log.h"
#include "crypto/salsa20.h"

namespace {

constexpr size_t kIvLen = 8;


// XORs n bytes with key-stream bytes counter .. counter + n - 1 of the state's
// (key, IV) and advances the counter. out may equal in.
void stream_xor(cipher_state* state, uint8_t* out, const uint8_t* in, size_t n) {
    const uint64_t c = state->counter;
    const size_t offset = c % 64;
    size_t done = 0;
    // A call can start inside a block, whose remaining key bytes come from encrypting 64 zeros.
    // With counter 100 and n = 50, block 1 gives 28 bytes from offset 36, and the call below does
    // the other 22 from block 2.
    if (offset > 0 && n > 0) {
        uint8_t ks[64] = {};
        salsa20_xor_ic(ks, ks, sizeof ks, state->nonce, c / 64, state->cipher->key);
        done = n < 64 - offset ? n : 64 - offset;
        for (size_t i = 0; i < done; ++i) out[i] = in[i] ^ ks[offset + i];
        secure_memzero(ks, sizeof ks);
    }
    salsa20_xor_ic(out + done, in + done, n - done, state->nonce, (c + done) / 64, state->cipher->key);
    state->counter = c + n;
}

}  // namespace

cipher_params* stream_init(const char* password, const char* method) {
    if (!method || strcmp(method, "salsa20") != 0) {
        LOGW("invalid stream cipher: %s (supported: salsa20)", method ? log_escape(method).c_str() : "(null)");
        return nullptr;
    }
    return cipher_params_new(password, kIvLen, 0);
}

void stream_ctx_init(const cipher_params* params, cipher_state* state, bool for_encryption) {
    // Zeroing sets init to 0, which marks the IV as not yet sent or received. The state keeps the
    // params pointer, so params must outlive it.
    memset(state, 0, sizeof *state);
    state->cipher = params;
    if (for_encryption) cipher_random_or_die(state->nonce, kIvLen);
}

void stream_ctx_release(cipher_state* state) { cipher_pending_release(state); }

int stream_encrypt(byte_buffer* buf, cipher_state* state, size_t capacity) {
    if (!buf || !state) return kCipherError;
    const size_t n = static_cast<size_t>(buf->len);
    if (state->init != 0) {
        stream_xor(state, held_bytes(buf), held_bytes(buf), n);
        return kCipherOk;
    }
    // On failure init is still 0, so a later call still puts the IV in front.
    if (!cipher_buffer_fit(buf, kIvLen + n, capacity)) return kCipherError;
    uint8_t* p = held_bytes(buf);
    // The ranges overlap once n exceeds 8, hence memmove. Ten bytes of data become 18, and the key
    // stream starts at the data, not at the IV.
    memmove(p + kIvLen, p, n);
    memcpy(p, state->nonce, kIvLen);
    state->counter = 0;
    state->init = 1;
    stream_xor(state, p + kIvLen, p + kIvLen, n);
    buf->len = static_cast<int32_t>(kIvLen + n);
    return kCipherOk;
}

int stream_decrypt(byte_buffer* buf, cipher_state* state, size_t capacity) {
    if (!buf || !state) return kCipherError;
    uint8_t* p = held_bytes(buf);
    size_t n = static_cast<size_t>(buf->len);
    size_t taken = 0;  // IV bytes at the front of the data
    if (state->init == 0) {
        if (!state->pending && n >= kIvLen) {
            memcpy(state->nonce, p, kIvLen);  // the whole IV in one read: nothing to collect
            taken = kIvLen;
        } else {
            // The IV can arrive in pieces. If 3 bytes are already held and 10 arrive, 5 complete
            // the IV and the other 5 are data.
            byte_buffer* iv = cipher_pending(state, kIvLen);
            if (!iv) return kCipherError;
            const size_t want = kIvLen - static_cast<size_t>(iv->len);
            taken = n < want ? n : want;
            memcpy(iv->data + iv->len, p, taken);
            iv->len += static_cast<int32_t>(taken);
            if (static_cast<size_t>(iv->len) < kIvLen) {
                buf->len = 0;
                return kCipherNeedMore;
            }
            memcpy(state->nonce, iv->data, kIvLen);
            cipher_pending_release(state);
        }
        state->counter = 0;
        state->init = 1;
        n -= taken;
    }
    if (n == 0) {
        buf->len = 0;
        return kCipherNeedMore;
    }
    buf->idx += static_cast<int32_t>(taken);  // the data stays where it arrived
    stream_xor(state, p + taken, p + taken, n);
    buf->len = static_cast<int32_t>(n);
    if (state->init == 1) state->init = 2;
    (void)capacity;  // decryption never grows the buffer
    return kCipherOk;
}

int stream_encrypt_all(byte_buffer* buf, const cipher_params* params, size_t capacity) {
    if (!buf || !params) return kCipherError;
    cipher_state state;
    stream_ctx_init(params, &state, true);
    const int r = stream_encrypt(buf, &state, capacity);
    stream_ctx_release(&state);
    secure_memzero(&state, sizeof state);
    return r;
}

int stream_decrypt_all(byte_buffer* buf, const cipher_params* params, size_t capacity) {
    if (!buf || !params || static_cast<size_t>(buf->len) <= kIvLen) return kCipherError;
    cipher_state state;
    stream_ctx_init(params, &state, false);
    // stream_decrypt moves idx past the IV, so the old start is kept to shift the payload back
    // over it.
    const int32_t start = buf->idx;
    const int r = stream_decrypt(buf, &state, capacity);
    // A datagram's payload starts where its IV did.
    if (buf->len > 0) memmove(buf->data + start, buf->data + buf->idx, static_cast<size_t>(buf->len));
    buf->idx = start;
    // Release comes before the wipe, which would erase the state's link to any pending buffer.
    stream_ctx_release(&state);
    secure_memzero(&state, sizeof state);
    return r;
}
