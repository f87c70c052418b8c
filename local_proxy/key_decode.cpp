/*
 * Turns the hex text of the key option into the key itself. Each digit pair becomes a byte and is
 * XORed with the mask byte at its position modulo 32; the layout is then checked before the key
 * bytes are copied out. The mask is built at compile time, so a malformed build setting stops the
 * build and not the program.
 */
#include "key_decode.h"

#include <cstring>

#include "common/log.h"

#ifndef VELBO_KEY_MASK_HEX
#error "VELBO_KEY_MASK_HEX must be set by the build (64 hex digits)"
#endif

namespace {
constexpr bool valid_mask_text(const char* t) {
    size_t n = 0;
    for (; t[n]; ++n)
        if (hex_digit_value(t[n]) < 0) return false;
    return n == 2 * kKeyMaskSize;
}
static_assert(valid_mask_text(VELBO_KEY_MASK_HEX), "VELBO_KEY_MASK_HEX must be exactly 64 hex digits");

constexpr std::array<uint8_t, kKeyMaskSize> mask_from_text(const char* t) {
    std::array<uint8_t, kKeyMaskSize> m{};
    for (size_t i = 0; i < kKeyMaskSize; ++i)
        m[i] = static_cast<uint8_t>(hex_digit_value(t[2 * i]) * 16 + hex_digit_value(t[2 * i + 1]));
    return m;
}

constexpr std::array<uint8_t, kKeyMaskSize> kMask = mask_from_text(VELBO_KEY_MASK_HEX);
constexpr size_t kMaxHexLen = 1024;
}  // namespace

const std::array<uint8_t, kKeyMaskSize>& key_scramble_mask() { return kMask; }

const char* vq_xor_decode(const char* encoded, size_t* key_len) {
    static char key_text[256];
    if (!encoded) return nullptr;
    const size_t hex_len = strlen(encoded);
    if (hex_len == 0 || hex_len % 2 != 0 || hex_len > kMaxHexLen) {
        LOGE("xor_decode: bad hex_len=%zu", hex_len);
        return nullptr;
    }
    uint8_t bytes[kMaxHexLen / 2];
    const size_t n = hex_len / 2;
    for (size_t i = 0; i < n; ++i) {
        const int hi = hex_digit_value(encoded[2 * i]);
        const int lo = hex_digit_value(encoded[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            LOGE("xor_decode: bad hex at %zu", i);
            return nullptr;
        }
        bytes[i] = static_cast<uint8_t>((hi << 4 | lo) ^ kMask[i % kKeyMaskSize]);
    }
    if (n < 4) return nullptr;
    const size_t filler = bytes[0];
    // The second size check makes sure that bytes[filler + 1], the key length, was really decoded.
    if (filler == 0 || filler > 5 || n < filler + 2) return nullptr;
    const size_t k = bytes[filler + 1];
    // Filler 3 and key length 10 need 15 bytes; what follows is ignored.
    if (k == 0 || n < filler + k + 2) return nullptr;
    // k comes from a single byte, so it is at most 255 and the terminator still fits.
    memcpy(key_text, bytes + filler + 2, k);
    key_text[k] = '\0';
    if (key_len) *key_len = k;
    return key_text;
}
