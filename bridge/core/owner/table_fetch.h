// Reads a system table in the two-call form (ask for the size, then read into
// a buffer of that size). A busy machine's table changes while it is sized or
// read: rows added between the two calls make the read ask for more room
// again, so the buffer leaves room for a quarter more; and a table that
// changed while the system itself was reading it fails the call outright
// (Windows documents STATUS_UNSUCCESSFUL for this under load, cleared by
// calling again; Wine answers ERROR_OUTOFMEMORY once its own re-reads fall
// behind). So any failure asks for the size anew, a bounded number of calls
// in all, before the read is given up: giving up at the first would leave a
// busy machine's flows without their owner.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace vqb {

inline constexpr uint32_t table_status_ok = 0;
inline constexpr uint32_t table_status_too_small = 122;  // ERROR_INSUFFICIENT_BUFFER
inline constexpr int table_fetch_attempts = 8;           // calls, size queries and reads together

// `query(buffer, &size)` answers the status; the caller frees the result with
// std::free. nullptr when the table cannot be read.
template <typename Query>
void* fetch_growing_table(Query query) {
    uint32_t size = 0;  // 0: not known, ask for it
    for (int attempt = 0; attempt < table_fetch_attempts; ++attempt) {
        void* buffer = nullptr;
        if (size != 0) {
            if (size <= UINT32_MAX - size / 4) size += size / 4;  // room for rows added before the read
            if ((buffer = std::malloc(size)) == nullptr) return nullptr;
        }
        const uint32_t status = query(buffer, &size);
        if (status == table_status_ok && buffer != nullptr) return buffer;
        std::free(buffer);
        if (status != table_status_too_small) size = 0;  // otherwise `size` now holds the larger need
    }
    return nullptr;
}

}  // namespace vqb
