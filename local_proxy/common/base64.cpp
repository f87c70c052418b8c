/*
 * Encodes three bytes at a time into four characters, then pads a remainder of one or two bytes
 * with "=".
 */
#include "common/base64.h"

char* base64_encode(char* out, size_t cap, const unsigned char* data, size_t len) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Text length equal to cap is refused to leave room for the zero: 16 bytes give 24 characters
    // and need a cap of 25.
    if (!out || (len > 0 && !data) || len > 1073741822 || (len + 2) / 3 * 4 >= cap) return nullptr;
    char* p = out;
    size_t i = 0;
    for (; i + 2 < len; i += 3) {
        const unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        *p++ = alphabet[v >> 18 & 63];
        *p++ = alphabet[v >> 12 & 63];
        *p++ = alphabet[v >> 6 & 63];
        *p++ = alphabet[v & 63];
    }
    if (i < len) {
        // A missing second byte counts as zero bits, so "f" becomes "Zg==".
        const unsigned v = data[i] << 16 | (i + 1 < len ? data[i + 1] << 8 : 0);
        *p++ = alphabet[v >> 18 & 63];
        *p++ = alphabet[v >> 12 & 63];
        *p++ = i + 1 < len ? alphabet[v >> 6 & 63] : '=';
        *p++ = '=';
    }
    *p = '\0';
    return out;
}
