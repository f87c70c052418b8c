// Reads a system table in the two-call form (ask for the size, then read into
// a buffer of that size). The table may grow between the two calls, and the
// read then asks for more room again: the size is asked anew a few times
// before the read is given up.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace vqb {

inline constexpr uint32_t table_status_ok = 0;
inline constexpr uint32_t table_status_too_small = 122;  // ERROR_INSUFFICIENT_BUFFER
inline constexpr int table_fetch_attempts = 5;

// `query(buffer, &size)` answers the status; the caller frees the result with
// std::free. nullptr when the table cannot be read.
template <typename Query>
void* fetch_growing_table(Query query) {
    uint32_t size = 0;
    if (query(nullptr, &size) != table_status_too_small) return nullptr;
    for (int attempt = 0; attempt < table_fetch_attempts; ++attempt) {
        void* buffer = std::malloc(size);
        if (buffer == nullptr) return nullptr;
        const uint32_t status = query(buffer, &size);
        if (status == table_status_ok) return buffer;
        std::free(buffer);
        if (status != table_status_too_small) return nullptr;  // `size` now holds the larger need
    }
    return nullptr;
}

}  // namespace vqb
