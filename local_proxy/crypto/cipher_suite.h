// The one cipher of the process, chosen at start-up by its method name.
#pragma once

#include "crypto/cipher.h"

// The suite for "salsa20" or "xchacha20-ietf-poly1305" with the key derived
// from the password text; nullptr, after a warning, for any other or a missing
// method, or when allocation fails. Freed with crypto_free.
cipher_suite* crypto_init(const char* password, const char* method);

// Frees the suite and its parameters, wiping the key. nullptr is allowed.
void crypto_free(cipher_suite* suite);

// The process's cipher, which the relays use: set by start-up unless the
// method is "none", freed by teardown.
extern cipher_suite* g_crypto;
