/*
 * Turns a password into the cipher key by chained MD5, and that key with a state's salt into a
 * subkey by HKDF-SHA1. Both paths get their digest from a helper that ends the program if mbedtls
 * lacks it. A state needs its cipher and salt set before its subkey is derived.
 */
#include "crypto/key_derivation.h"

#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>

#include <cstring>

#include "crypto/cipher.h"
#include "crypto/crypto_bytes.h"
#include "common/log.h"

namespace {

const mbedtls_md_info_t* digest_or_die(const char* name, const char* missing) {
    const mbedtls_md_info_t* md = mbedtls_md_info_from_string(name);
    if (!md) FATAL(missing);
    return md;
}

const mbedtls_md_info_t* sha1() { return digest_or_die("SHA1", "SHA1 Digest not found in crypto library"); }

}  // namespace

size_t derive_key_md5(const char* password, uint8_t* key, size_t key_len) {
    const mbedtls_md_info_t* md5 = digest_or_die("MD5", "MD5 Digest not found in crypto library");
    const auto* pw = reinterpret_cast<const unsigned char*>(password ? password : "");
    const size_t pw_len = strlen(reinterpret_cast<const char*>(pw));

    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    if (mbedtls_md_setup(&ctx, md5, 0) != 0) {
        mbedtls_md_free(&ctx);
        return 0;
    }
    uint8_t d[16];
    size_t have = 0;
    // For 32 bytes, round one puts MD5(pw) in bytes 0 to 15; round two hashes that digest followed
    // by pw for bytes 16 to 31.
    for (bool first = true; have < key_len; first = false) {
        mbedtls_md_starts(&ctx);
        if (!first) mbedtls_md_update(&ctx, d, sizeof d);
        mbedtls_md_update(&ctx, pw, pw_len);
        mbedtls_md_finish(&ctx, d);
        const size_t n = key_len - have < sizeof d ? key_len - have : sizeof d;
        memcpy(key + have, d, n);
        have += n;
    }
    // The last digest is itself key material.
    secure_memzero(d, sizeof d);
    mbedtls_md_free(&ctx);
    return key_len;
}

int hkdf_sha1_extract(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len, uint8_t prk[20]) {
    return mbedtls_hkdf_extract(sha1(), salt, salt_len, ikm, ikm_len, prk);
}

int hkdf_sha1_expand(const uint8_t* prk, size_t prk_len, const uint8_t* info, size_t info_len, uint8_t* okm,
                     size_t okm_len) {
    return mbedtls_hkdf_expand(sha1(), prk, prk_len, info, info_len, okm, okm_len);
}

int hkdf_sha1(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len, const uint8_t* info,
              size_t info_len, uint8_t* okm, size_t okm_len) {
    uint8_t prk[20];
    int r = hkdf_sha1_extract(salt, salt_len, ikm, ikm_len, prk);
    if (r == 0) r = hkdf_sha1_expand(prk, sizeof prk, info, info_len, okm, okm_len);
    // Anyone holding prk could recompute the output, so it is wiped on failure too.
    secure_memzero(prk, sizeof prk);
    return r;
}

void aead_derive_subkey(cipher_state* state) {
    static const uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
    const cipher_params* p = state->cipher;
    // The salt is as long as the key.
    if (hkdf_sha1(state->salt, p->key_len, p->key, p->key_len, kInfo, sizeof kInfo, state->subkey, p->key_len) != 0)
        FATAL("Unable to generate subkey");
    // The counter may restart because the subkey is new; repeating a nonce under one subkey would
    // repeat the key stream.
    memset(state->nonce, 0, p->nonce_len);
}
