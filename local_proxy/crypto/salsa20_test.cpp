// Salsa20 against libsodium: lengths around the lane and block sizes, block
// counters at the 32- and 64-bit carries, in place and out of place.
#include "crypto/salsa20.h"

#include <gtest/gtest.h>

#include "crypto_test_util.h"

namespace {

class Salsa20 : public lane_width_test {};

TEST_P(Salsa20, XorMatchesLibsodium) {
    const size_t edge_lengths[] = {1, 63, 64, 65, 255, 256, 257, 511, 512, 513, 1023, 2048, 16383};
    const uint64_t counters[] = {0, 1, 0xfffffffeULL, 0xffffffffULL, 0x100000000ULL, UINT64_MAX - 9, UINT64_MAX};
    for (int i = 0; i < 160; ++i) {
        // The first 13 rounds take the edge lengths in order, the later ones 1 to 2200 bytes.
        // Round 3 pairs 65 bytes with counter 0xffffffff, so its last byte needs block
        // 0x100000000.
        const size_t len = i < 13 ? edge_lengths[i] : 1 + randombytes_uniform(2200);
        uint64_t ic;
        if (i % 8 == 7)
            randombytes_buf(&ic, sizeof ic);
        else
            ic = counters[i % 7];
        const bytes key = random_data(32), nonce = random_data(8), in = random_data(len);
        bytes expect(len), out(len), in_place = in;
        crypto_stream_salsa20_xor_ic(expect.data(), in.data(), len, nonce.data(), ic, key.data());
        EXPECT_EQ(salsa20_xor_ic(out.data(), in.data(), len, nonce.data(), ic, key.data()), 0);
        salsa20_xor_ic(in_place.data(), in_place.data(), len, nonce.data(), ic, key.data());
        ASSERT_EQ(out, expect) << "len " << len << " counter " << ic;
        ASSERT_EQ(in_place, expect) << "in place, len " << len << " counter " << ic;
    }
    const uint8_t key[32] = {}, nonce[8] = {};
    EXPECT_EQ(salsa20_xor_ic(nullptr, nullptr, 0, nonce, 0, key), 0);  // nothing to touch
}

TEST_P(Salsa20, CoreMatchesLibsodium) {
    for (int i = 0; i < 8; ++i) {
        // The random input covers the nonce and all 64 bits of the counter.
        const bytes key = random_data(32), in = random_data(16);
        uint8_t ours[64], theirs[64];
        salsa20_core(ours, in.data(), key.data());
        // The null last argument makes libsodium use the standard Salsa20 constants.
        crypto_core_salsa20(theirs, in.data(), key.data(), nullptr);
        EXPECT_EQ(to_hex({ours, 64}), to_hex({theirs, 64}));
    }
}

// Bool() runs each TEST_P above twice, with the parameter false and then true.
INSTANTIATE_TEST_SUITE_P(Lanes, Salsa20, testing::Bool(), lane_width_name);

}  // namespace
