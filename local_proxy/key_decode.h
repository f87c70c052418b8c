// The encoded -k text: hex digits of [F][F filler bytes][K][K key bytes]...,
// every byte XORed with the 32-byte scramble mask (a build setting).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/ascii.h"

constexpr size_t kKeyMaskSize = 32;
const std::array<uint8_t, kKeyMaskSize>& key_scramble_mask();

// Returns the key text, NUL-terminated, in a static buffer that the next call
// overwrites, and stores its length in *key_len when given; nullptr on failure.
const char* vq_xor_decode(const char* encoded, size_t* key_len);
