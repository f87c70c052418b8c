// Shared by the obfuscation tests: an owned byte_buffer and repeatable randomness.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_buffer.h"
#include "common/random_source.h"

// A byte_buffer holding `text` at `idx` in a block of `capacity` bytes.
struct owned_text_buffer {
    byte_buffer b;
    explicit owned_text_buffer(std::string_view text, int32_t idx = 0, uint32_t capacity = 2048) {
        if (capacity < idx + text.size()) capacity = static_cast<uint32_t>(idx + text.size());
        buffer_alloc(&b, capacity, idx);
        if (!text.empty()) memcpy(b.data + idx, text.data(), text.size());
        b.len = static_cast<int32_t>(text.size());
    }
    ~owned_text_buffer() { buffer_free(&b); }
    owned_text_buffer(const owned_text_buffer&) = delete;
    owned_text_buffer& operator=(const owned_text_buffer&) = delete;
    std::string held() const { return b.len > 0 ? std::string(b.data + b.idx, static_cast<size_t>(b.len)) : ""; }
};

// Random bytes count up from 0 over the whole test; rand() returns the queued
// values in turn (then 0) and counts its calls.
class repeatable_randomness : public testing::Test {
protected:
    static inline unsigned char next_byte = 0;
    static inline std::vector<int> rand_values;
    static inline size_t rand_calls = 0;

    void SetUp() override {
        next_byte = 0;
        rand_values.clear();
        rand_calls = 0;
        set_random_source_for_testing([](void* buf, long size) {
            auto* p = static_cast<unsigned char*>(buf);
            for (long i = 0; i < size; ++i) p[i] = next_byte++;
            return 0;
        });
        set_rand_for_testing([] { return rand_calls < rand_values.size() ? rand_values[rand_calls++] : (++rand_calls, 0); });
    }
    void TearDown() override {
        set_random_source_for_testing(nullptr);
        set_rand_for_testing(nullptr);
    }
    static void fail_random_source() {
        set_random_source_for_testing([](void*, long) { return -1; });
    }
};
