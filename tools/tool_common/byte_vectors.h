// Building byte vectors, shared by the test tools and their tests.
#pragma once

#include <cstdint>
#include <numeric>
#include <span>
#include <string_view>
#include <vector>

inline void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// n bytes counting up from `start` (wrapping at 256): data whose every byte
// differs from its neighbours, so a shifted or dropped byte shows.
inline std::vector<uint8_t> counting_bytes(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> b(n);
    std::iota(b.begin(), b.end(), start);
    return b;
}
