/*
 * Turns a method name into a suite: the parameters made by the matching family's init function,
 * plus six function pointers of that same family. Callers can then encrypt and decrypt through the
 * suite without knowing which family is behind it.
 */
#include "cipher_suite.h"

#include <cstdlib>
#include <cstring>

#include "aead_cipher.h"
#include "alloc.h"
#include "log.h"
#include "stream_cipher.h"

// crypto_init returns its suite without storing it here, so the assignment is left to the caller.
cipher_suite* g_crypto = nullptr;

cipher_suite* crypto_init(const char* password, const char* method) {
    // The comparison is exact and case-sensitive; a null method leaves both flags false and ends
    // in the warning.
    const bool stream = method && strcmp(method, "salsa20") == 0;
    const bool aead = method && strcmp(method, "xchacha20-ietf-poly1305") == 0;
    if (!stream && !aead) {
        LOGW("invalid cipher name: %s", method ? log_escape(method).c_str() : "(null)");
        return nullptr;
    }
    cipher_params* params = stream ? stream_init(password, method) : aead_init(password, method);
    if (!params) return nullptr;
    auto* suite = static_cast<cipher_suite*>(safe_calloc(sizeof(cipher_suite)));
    if (!suite) {
        // No suite exists yet to own the parameters, so they are released here.
        cipher_params_free(params);
        return nullptr;
    }
    suite->params = params;
    if (stream) {
        suite->encrypt_all = stream_encrypt_all;
        suite->decrypt_all = stream_decrypt_all;
        suite->encrypt = stream_encrypt;
        suite->decrypt = stream_decrypt;
        suite->ctx_init = stream_ctx_init;
        suite->ctx_release = stream_ctx_release;
    } else {
        suite->encrypt_all = aead_encrypt_all;
        suite->decrypt_all = aead_decrypt_all;
        suite->encrypt = aead_encrypt;
        suite->decrypt = aead_decrypt;
        suite->ctx_init = aead_ctx_init;
        suite->ctx_release = aead_ctx_release;
    }
    return suite;
}

void crypto_free(cipher_suite* suite) {
    if (!suite) return;
    cipher_params_free(suite->params);
    free(suite);
}
