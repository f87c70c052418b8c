// Test helper: bytes in a heap buffer of exactly their size, so that a read
// one byte past their end is a read past the allocation, which the address
// sanitizer reports. No bytes: no buffer at all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vqb {

class exact_buffer {
public:
    explicit exact_buffer(const std::vector<uint8_t>& bytes)
        : data_(bytes.empty() ? nullptr : new uint8_t[bytes.size()]), size_(bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), data_.get());
    }
    std::span<const uint8_t> span() const { return {data_.get(), size_}; }
    std::span<uint8_t> bytes() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_;
};

}  // namespace vqb
