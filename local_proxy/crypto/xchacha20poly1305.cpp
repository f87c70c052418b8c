/*
 * Seals and opens messages with ChaCha20 and a Poly1305 tag. The 24-byte-nonce functions derive a
 * key and a 12-byte nonce through extended_nonce and pass them to the 12-byte-nonce ones. Sealing
 * encrypts first and then tags the ciphertext; opening checks the tag before it decrypts. Both get
 * the tag from compute_tag, so they agree on what it covers. A nonce must not repeat under one
 * key.
 */
#include "crypto/xchacha20poly1305.h"

#include "crypto/chacha20.h"
#include "crypto/crypto_bytes.h"
#include "crypto/poly1305.h"

namespace {

// The tag over ad and ciphertext: each padded to 16 bytes, then both lengths
// as 64-bit little-endian numbers; the one-time key is block 0 of the stream.
void compute_tag(uint8_t tag[16], const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad, size_t ad_len,
                 const uint8_t* c, size_t c_len) {
    static const uint8_t zeros[16] = {};
    uint8_t block0[64];
    chacha20_block(block0, key, 0, nonce);
    poly1305_state st;
    // Only the first 32 bytes of the block serve as the one-time key.
    poly1305_init(&st, block0);
    secure_memzero(block0, sizeof block0);
    poly1305_update(&st, ad, ad_len);
    // The outer % 16 keeps a full block from gaining padding: 5 bytes get 11 zeros, while 16 or 0
    // get none.
    poly1305_update(&st, zeros, (16 - ad_len % 16) % 16);
    poly1305_update(&st, c, c_len);
    poly1305_update(&st, zeros, (16 - c_len % 16) % 16);
    uint8_t lengths[16];
    store64_le(lengths, ad_len);
    store64_le(lengths + 8, c_len);
    poly1305_update(&st, lengths, sizeof lengths);
    poly1305_final(&st, tag);
}

// The ChaCha20 key and 96-bit nonce of a 24-byte nonce, wiped on leaving.
struct extended_nonce {
    uint8_t key[32];
    uint8_t nonce[12];

    extended_nonce(const uint8_t xnonce[24], const uint8_t master[32]) {
        // Nonce bytes 0 to 15 go into the derived key and bytes 16 to 23 into the nonce, so all 24
        // affect the key stream.
        hchacha20(key, master, xnonce);
        memset(nonce, 0, 4);
        memcpy(nonce + 4, xnonce + 16, 8);
    }
    ~extended_nonce() { secure_memzero(key, sizeof key); }
};

}  // namespace

int chacha20poly1305_ietf_encrypt(uint8_t* out, size_t* out_len, const uint8_t* m, size_t m_len,
                                  const uint8_t* ad, size_t ad_len, const uint8_t nonce[12], const uint8_t key[32]) {
    // Data starts at block 1 because block 0 supplies the tag key.
    chacha20_ietf_xor_ic(out, m, m_len, nonce, 1, key);
    compute_tag(out + m_len, key, nonce, ad, ad_len, out, m_len);
    if (out_len) *out_len = m_len + kAeadTagLen;
    return 0;
}

int chacha20poly1305_ietf_decrypt(uint8_t* out, size_t* out_len, const uint8_t* c, size_t c_len,
                                  const uint8_t* ad, size_t ad_len, const uint8_t nonce[12], const uint8_t key[32]) {
    // Without this check the subtraction below would wrap around. Exactly 16 bytes is valid and
    // opens to an empty message.
    if (c_len < kAeadTagLen) return -1;
    const size_t m_len = c_len - kAeadTagLen;
    uint8_t tag[16];
    compute_tag(tag, key, nonce, ad, ad_len, c, m_len);
    const int differ = constant_time_differ(tag, c + m_len, kAeadTagLen);
    secure_memzero(tag, sizeof tag);
    if (differ) return -1;
    // Decryption waits until the tag has been compared, as out may overlap c and would overwrite
    // the ciphertext being checked.
    chacha20_ietf_xor_ic(out, c, m_len, nonce, 1, key);
    if (out_len) *out_len = m_len;
    return 0;
}

int xchacha20poly1305_ietf_encrypt(uint8_t* out, size_t* out_len, const uint8_t* m, size_t m_len,
                                   const uint8_t* ad, size_t ad_len, const uint8_t nonce[24], const uint8_t key[32]) {
    const extended_nonce x(nonce, key);
    return chacha20poly1305_ietf_encrypt(out, out_len, m, m_len, ad, ad_len, x.nonce, x.key);
}

int xchacha20poly1305_ietf_decrypt(uint8_t* out, size_t* out_len, const uint8_t* c, size_t c_len,
                                   const uint8_t* ad, size_t ad_len, const uint8_t nonce[24], const uint8_t key[32]) {
    const extended_nonce x(nonce, key);
    return chacha20poly1305_ietf_decrypt(out, out_len, c, c_len, ad, ad_len, x.nonce, x.key);
}
