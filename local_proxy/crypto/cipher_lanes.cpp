/*
 * Divides a key-stream XOR among one cipher's kernels, widest first, and remembers whether the
 * 8-lane ones may run. Each stage advances the block counter by the blocks it used, so the next
 * continues the same key stream.
 */
#include "crypto/cipher_lanes.h"

#include "crypto/crypto_bytes.h"

namespace {

bool processor_has_wide() {
#if LANES_HAVE_WIDE
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Being a local static, the flag is set on first use, whatever the order of static initialisation.
bool& wide_enabled() {
    static bool enabled = processor_has_wide();
    return enabled;
}

}  // namespace

bool lanes_wide() { return wide_enabled(); }

#ifdef VELBO_TEST_SEAMS
void set_lanes_wide_for_testing(bool enabled) { wide_enabled() = enabled && processor_has_wide(); }
#endif

void lanes_xor(uint8_t* out, const uint8_t* in, size_t len, const uint32_t base[16], uint64_t counter,
               const lane_kernels& k) {
    size_t done = 0;
    // With wide lanes, 1000 bytes split into 512 here, 256 in the 4-lane stage and 232 through ks.
    if (k.eight && lanes_wide() && len >= 8 * 64) {
        const size_t groups = len / (8 * 64);
        k.eight(out, in, groups, base, counter);
        done = groups * 8 * 64;
        counter += groups * 8;
    }
    if (len - done >= 4 * 64) {
        const size_t groups = (len - done) / (4 * 64);
        k.four(out + done, in + done, groups, base, counter);
        done += groups * 4 * 64;
        counter += groups * 4;
    }
    // Fewer than four blocks are left, the last one perhaps partial.
    if (done < len) {
        alignas(16) uint8_t ks[4 * 64];
        const size_t left = len - done;
        if (left > 64)
            k.four(ks, nullptr, 1, base, counter);
        else
            k.one(ks, base, counter);
        for (size_t i = 0; i < left; ++i) out[done + i] = in[done + i] ^ ks[i];
        secure_memzero(ks, sizeof ks);
    }
}
