/*
 * Turns a method name and password into a heap-allocated suite, by copying a constant table of
 * operations and attaching the parameters made for that cipher. Callers then work through the
 * pointers without knowing which cipher runs.
 */
#include "crypto/cipher_suite.h"

#include <cstdlib>
#include <cstring>

#include "crypto/aead_cipher.h"
#include "common/alloc.h"
#include "common/log.h"
#include "crypto/stream_cipher.h"

// Neither function below sets or clears this pointer.
cipher_suite* g_crypto = nullptr;

namespace {

// The null first slot is params, filled in per suite by crypto_init.
constexpr cipher_suite kStreamSlots = {nullptr,         stream_encrypt_all, stream_decrypt_all, stream_encrypt,
                                       stream_decrypt,  stream_ctx_init,    stream_ctx_release};
constexpr cipher_suite kAeadSlots = {nullptr,      aead_encrypt_all, aead_decrypt_all, aead_encrypt,
                                     aead_decrypt, aead_ctx_init,    aead_ctx_release};

}  // namespace

cipher_suite* crypto_init(const char* password, const char* method) {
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
        // The suite has not taken over the parameters yet, so they must be released here.
        cipher_params_free(params);
        return nullptr;
    }
    *suite = stream ? kStreamSlots : kAeadSlots;
    suite->params = params;
    return suite;
}

void crypto_free(cipher_suite* suite) {
    if (!suite) return;
    // Must precede free, since the pointer to the parameters lives in the suite.
    cipher_params_free(suite->params);
    free(suite);
}
