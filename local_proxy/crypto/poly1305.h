// Poly1305 one-time authenticator (RFC 8439), in 44/44/42-bit limbs with
// 128-bit products; long messages four blocks at a time where the processor
// has AVX2 (as the 8-lane cipher kernels, lanes_wide()).
#pragma once

#include <cstddef>
#include <cstdint>

struct poly1305_state {
    uint64_t r[3];
    uint64_t h[3];
    uint64_t pad[2];
    size_t leftover;
    uint8_t buffer[16];
    uint64_t powers[4][3];  // r, r^2, r^3, r^4 once the four-block code has run
    bool powers_ready;
};

void poly1305_init(poly1305_state* st, const uint8_t key[32]);
void poly1305_update(poly1305_state* st, const uint8_t* m, size_t len);
// Writes the tag and wipes the state.
void poly1305_final(poly1305_state* st, uint8_t tag[16]);

void poly1305_mac(uint8_t tag[16], const uint8_t* m, size_t len, const uint8_t key[32]);
