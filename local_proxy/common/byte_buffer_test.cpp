/*
 * Runs each buffer operation on small blocks and checks its result, the offset, the capacity and
 * the held bytes. The cases sit mostly at the edges: an exact fit, one byte too many, a drained
 * buffer, a failed allocation and a null argument. The two helpers below write and read the held
 * bytes for the tests.
 */
#include "common/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

std::string held(const byte_buffer& b) { return std::string(b.data + b.idx, static_cast<size_t>(b.len)); }

// The bytes are copied before buffer_set checks the range, so the text must fit in the block from
// idx on.
void fill(byte_buffer& b, int32_t idx, const std::string& text) {
    memcpy(b.data + idx, text.data(), text.size());
    buffer_set(&b, idx, static_cast<int32_t>(text.size()));
}

TEST(ByteBuffer, AllocSetsStartIndexAndFreeClears) {
    byte_buffer b;
    EXPECT_EQ(buffer_alloc(&b, 2048, 512), 2048);
    EXPECT_EQ(b.idx, 512);
    EXPECT_EQ(b.len, 0);
    EXPECT_EQ(b.capacity, 2048u);
    EXPECT_EQ(buffer_free(&b), 0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
}

TEST(ByteBuffer, ReallocGrowsOnlyWhenNeeded) {
    struct Case {
        int32_t n, minimum;
        int expect_result;
        uint32_t expect_capacity;
    } cases[] = {
        {2047, 0, 2048, 2048},     // wanted n + 1 fits exactly
        {2048, 0, 2049, 2049},     // one more byte grows to exactly wanted
        {2048, 4096, 4096, 4096},  // the minimum wins when larger
        {10, 100, 100, 2048},      // never shrinks
    };
    for (const auto& c : cases) {
        // A new buffer for each case, because a block grown by one case would hide whether the
        // next one grows.
        byte_buffer b;
        ASSERT_EQ(buffer_alloc(&b, 2048, 0), 2048);
        fill(b, 0, "keep");
        // The result is the wanted size and not the capacity: in the last case 100 is returned
        // while the block stays at 2048.
        EXPECT_EQ(buffer_realloc(&b, c.n, c.minimum), c.expect_result) << c.n << "/" << c.minimum;
        EXPECT_EQ(b.capacity, c.expect_capacity) << c.n << "/" << c.minimum;
        EXPECT_EQ(held(b), "keep");
        buffer_free(&b);
    }
}

// The sanitizer's allocation cap makes a huge growth fail at once; without
// it the allocation would really be tried.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocationCap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the address sanitizer with a macro and Clang through __has_feature, so both ways
// are asked. The second test is nested because a compiler without __has_feature could not parse
// it.
constexpr bool kAllocationCap = true;
#else
constexpr bool kAllocationCap = false;
#endif
#else
constexpr bool kAllocationCap = false;
#endif

TEST(ByteBuffer, FailedGrowthLeavesBufferAsItWas) {
    if (!kAllocationCap) GTEST_SKIP() << "needs the sanitizer's allocation cap";
    byte_buffer b;
    ASSERT_EQ(buffer_alloc(&b, 64, 0), 64);
    fill(b, 0, "0123456789");
    // Larger than the tests' allocation cap (max_allocation_size_mb), so
    // every growth fails before a byte of the source is read.
    byte_buffer huge_src;
    // Set by hand on a buffer without a block, since buffer_set would refuse a length beyond the
    // capacity.
    huge_src.len = (1 << 30) + 1;
    // The total is 1073741835, still within the 32-bit limit, so the call gets past the range
    // check and fails in the allocation itself.
    EXPECT_EQ(buffer_prepend(&b, &huge_src, 0), -1);
    EXPECT_EQ(buffer_copy(&b, &huge_src), -1);
    // Adding one to INT32_MAX passes the limit, so this is refused before any allocation is tried.
    EXPECT_EQ(buffer_realloc(&b, INT32_MAX, 0), -1);
    EXPECT_EQ(b.capacity, 64u);
    EXPECT_EQ(held(b), "0123456789");
    buffer_free(&b);
}

TEST(ByteBuffer, ConsumeNeverTakesMoreThanHeld) {
    byte_buffer b;
    ASSERT_EQ(buffer_alloc(&b, 64, 0), 64);
    fill(b, 4, "abcdef");
    EXPECT_EQ(buffer_consume(&b, 2), 0);
    EXPECT_EQ(held(b), "cdef");
    // Four bytes are left, so asking for five fails, and the next checks show that nothing was
    // taken.
    EXPECT_EQ(buffer_consume(&b, 5), -1);
    EXPECT_EQ(buffer_consume(&b, -1), -1);
    EXPECT_EQ(held(b), "cdef");
    EXPECT_EQ(buffer_consume(&b, 4), 0);
    EXPECT_EQ(b.len, 0);
    // 60 + 5 is 65, one byte more than the block has.
    EXPECT_EQ(buffer_set(&b, 60, 5), -1);  // past the block
    buffer_free(&b);
}

TEST(ByteBuffer, CompactMovesHeldBytesToTheStart) {
    byte_buffer b;
    ASSERT_EQ(buffer_alloc(&b, 64, 0), 64);
    // Starting at 20 makes the move visible; at offset 0 the call would have nothing to do.
    fill(b, 20, "payload");
    EXPECT_EQ(buffer_compact(&b), 0);
    EXPECT_EQ(b.idx, 0);
    EXPECT_EQ(held(b), "payload");
    buffer_free(&b);
}

TEST(ByteBuffer, PrependPutsSourceFirst) {
    byte_buffer dst, src;
    ASSERT_EQ(buffer_alloc(&dst, 16, 0), 16);
    ASSERT_EQ(buffer_alloc(&src, 16, 0), 16);
    // The ten bytes at 3 to 12 have to move to 5 to 14, so the old and new places overlap and a
    // plain forward copy would damage them.
    fill(dst, 3, "0123456789");
    fill(src, 1, "HEADR");
    // 15 bytes plus the extra one need exactly 16, so the block is big enough without growing.
    EXPECT_EQ(buffer_prepend(&dst, &src, 0), 15);
    EXPECT_EQ(dst.idx, 0);
    EXPECT_EQ(held(dst), "HEADR0123456789");
    EXPECT_GE(dst.capacity, 16u);
    buffer_free(&dst);
    buffer_free(&src);
}

TEST(ByteBuffer, CopyGrowsToAtLeast3072) {
    byte_buffer dst, src;
    ASSERT_EQ(buffer_alloc(&dst, 8, 4), 8);
    ASSERT_EQ(buffer_alloc(&src, 32, 0), 32);
    fill(src, 2, "twenty bytes of data");
    EXPECT_EQ(buffer_copy(&dst, &src), 20);
    // The copy ends at 4 + 20 = 24, past the 8 bytes allocated, and the minimum of 3072 wins over
    // 24.
    EXPECT_EQ(dst.capacity, 3072u);
    // The start offset survives both the growth and the copy.
    EXPECT_EQ(dst.idx, 4);
    EXPECT_EQ(held(dst), "twenty bytes of data");
    buffer_free(&dst);
    buffer_free(&src);
}

// Relay buffers grow for a burst and return to their starting size once
// drained; one that still holds bytes is never resized.
TEST(ByteBuffer, ResizeEmptyGrowsAndShrinksOnlyWhenDrained) {
    byte_buffer b;
    ASSERT_EQ(buffer_alloc(&b, 2048, 0), 2048);
    EXPECT_EQ(buffer_resize_empty(&b, 65536), 65536);
    EXPECT_EQ(b.capacity, 65536u);
    memset(b.data, 'x', 65536);  // the whole block is usable
    fill(b, 100, "held");
    // Refused although 2048 bytes would have room for the four held ones: the length alone
    // decides.
    EXPECT_EQ(buffer_resize_empty(&b, 2048), -1);
    EXPECT_EQ(b.capacity, 65536u);
    EXPECT_EQ(held(b), "held");
    ASSERT_EQ(buffer_consume(&b, 4), 0);
    EXPECT_EQ(buffer_resize_empty(&b, 2048), 2048);
    EXPECT_EQ(b.capacity, 2048u);
    // Consuming left the offset at 104, so the resize has to put it back to 0.
    EXPECT_EQ(b.idx, 0);
    EXPECT_EQ(buffer_resize_empty(&b, 0), -1);
    EXPECT_EQ(buffer_resize_empty(nullptr, 2048), -1);
    buffer_free(&b);
}

TEST(ByteBuffer, NullBuffersAreRefused) {
    // An empty buffer without a block serves as the valid partner, so the null argument is what
    // makes the two-buffer calls fail.
    byte_buffer b;
    EXPECT_EQ(buffer_alloc(nullptr, 8, 0), -1);
    EXPECT_EQ(buffer_realloc(nullptr, 8, 0), -1);
    EXPECT_EQ(buffer_free(nullptr), -1);
    EXPECT_EQ(buffer_set(nullptr, 0, 0), -1);
    EXPECT_EQ(buffer_consume(nullptr, 0), -1);
    EXPECT_EQ(buffer_compact(nullptr), -1);
    EXPECT_EQ(buffer_prepend(nullptr, &b, 0), -1);
    EXPECT_EQ(buffer_prepend(&b, nullptr, 0), -1);
    EXPECT_EQ(buffer_copy(nullptr, &b), -1);
    EXPECT_EQ(buffer_copy(&b, nullptr), -1);
}

}  // namespace
