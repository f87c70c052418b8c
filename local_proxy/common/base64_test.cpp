/*
 * Checks the Base64 encoder with known vectors and at its size limits, then the random source,
 * both the real one and a replacement installed for a test.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "common/random_source.h"

namespace {

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, expect] : vectors) {
        char out[16];
        ASSERT_NE(base64_encode(out, sizeof out, reinterpret_cast<const unsigned char*>(in), strlen(in)), nullptr) << in;
        EXPECT_STREQ(out, expect);
    }
    // Split into six-bit groups these bytes read 62, 63, 62, 63, which reaches the last two
    // characters of the alphabet.
    const unsigned char all_bits[] = {0xfb, 0xff, 0xbf};
    char out[8];
    EXPECT_STREQ(base64_encode(out, sizeof out, all_bits, 3), "+/+/");
}

TEST(Base64, CapacityMustHoldTheTerminatingZero) {
    unsigned char sixteen[16] = {};
    char out[32];
    EXPECT_EQ(base64_encode(out, 24, sixteen, 16), nullptr);
    ASSERT_NE(base64_encode(out, 25, sixteen, 16), nullptr);
    EXPECT_EQ(strlen(out), 24u);
    EXPECT_EQ(std::string(out).substr(22), "==");
    // The length is one above the limit and is refused before any data is read, so the 16-byte
    // array is enough.
    EXPECT_EQ(base64_encode(out, sizeof out, sixteen, 1073741823), nullptr);
}

TEST(RandomSource, FillsAndRefusesBadArguments) {
    unsigned char a[64] = {}, b[64] = {};
    EXPECT_EQ(random_bytes(a, sizeof a), 0);
    EXPECT_EQ(random_bytes(b, sizeof b), 0);
    // Two fills of 64 random bytes matching by chance is practically impossible, so equality would
    // mean a constant source.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(random_bytes(nullptr, 4), -1);
    EXPECT_EQ(random_bytes(a, 0), -1);
    EXPECT_EQ(random_bytes(a, -1), -1);
}

TEST(RandomSource, TestSourceReplacesAndRestores) {
    set_random_source_for_testing([](void* buf, long size) {
        memset(buf, 0x5a, static_cast<size_t>(size));
        return 0;
    });
    unsigned char a[4];
    EXPECT_EQ(random_bytes(a, 4), 0);
    EXPECT_EQ(a[3], 0x5a);
    // Keeps the constant source from serving tests that run later in the same process.
    set_random_source_for_testing(nullptr);
}

}  // namespace
