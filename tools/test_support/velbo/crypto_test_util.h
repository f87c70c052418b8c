// The libsodium oracle's set-up and shared helpers of the cipher tests.
#pragma once

#ifdef _WIN32
// No libsodium for Windows: the cipher tests built there check fixed vectors
// and round trips only, with random data from velbo's own source.
#include "common/random_source.h"
inline void randombytes_buf(void* p, size_t n) { random_bytes(p, static_cast<long>(n)); }
inline int sodium_init() { return 0; }
#else
#include <sodium.h>
#endif

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"

using bytes = std::vector<uint8_t>;

inline bytes random_data(size_t n) {
    bytes b(n);
    if (n > 0) randombytes_buf(b.data(), n);
    return b;
}

// libsodium is the reference every differential test compares against.
inline void require_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
}

#include "common/byte_buffer.h"
#include "crypto/cipher_lanes.h"
#include <gtest/gtest.h>

// A byte_buffer that frees itself.
struct owned_buffer {
    byte_buffer b{};
    explicit owned_buffer(const bytes& content = {}, int32_t idx = 0, uint32_t capacity = 2048) {
        const uint32_t need = static_cast<uint32_t>(idx + content.size());
        if (buffer_alloc(&b, capacity > need ? capacity : need, idx) < 0) throw std::bad_alloc();
        if (!content.empty()) memcpy(b.data + idx, content.data(), content.size());
        b.len = static_cast<int32_t>(content.size());
    }
    ~owned_buffer() { buffer_free(&b); }
    owned_buffer(const owned_buffer&) = delete;
    owned_buffer& operator=(const owned_buffer&) = delete;
    bytes held() const { return bytes(b.data + b.idx, b.data + b.idx + b.len); }
};

// Runs a test once with the 4-lane kernels and, where the processor has
// them, once with the 8-lane ones.
class lane_width_test : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        require_sodium();
        set_lanes_wide_for_testing(GetParam());
        if (GetParam() && !lanes_wide()) GTEST_SKIP() << "no 8-lane kernels on this processor";
    }
    void TearDown() override { set_lanes_wide_for_testing(true); }
};

inline std::string lane_width_name(const testing::TestParamInfo<bool>& info) {
    return info.param ? "EightLanes" : "FourLanes";
}
