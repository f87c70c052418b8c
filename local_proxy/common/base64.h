#pragma once

#include <cstddef>

// Standard padded Base64 of `data` plus a terminating zero. Returns `out`, or
// nullptr when `len` exceeds 1073741822 or the encoded text (without its zero)
// would not be smaller than `cap`.
char* base64_encode(char* out, size_t cap, const unsigned char* data, size_t len);
