/*
 * Manages one owned block in which the held bytes sit at an offset. Consuming moves only the
 * offset, compacting moves the bytes back to the front, and growth goes through ensure_capacity,
 * which never shrinks a block. Sums of offsets and lengths are taken in 64 bits, so they cannot
 * wrap before they are compared with the capacity.
 */
#include "common/byte_buffer.h"

#include <cstdlib>
#include <cstring>

#include "common/alloc.h"

namespace {
constexpr int32_t kCopyMinimum = 3072;

// Grows the block to at least `wanted` bytes; the held bytes stay where they are.
bool ensure_capacity(byte_buffer* buf, int64_t wanted) {
    if (wanted <= static_cast<int64_t>(buf->capacity)) return true;
    // Sizes are returned as int and offsets are 32-bit signed, so a larger block could not be
    // described.
    if (wanted > INT32_MAX) return false;
    void* grown = safe_realloc(buf->data, static_cast<size_t>(wanted));
    if (!grown) return false;
    buf->data = static_cast<char*>(grown);
    buf->capacity = static_cast<uint32_t>(wanted);
    return true;
}
}  // namespace

int buffer_alloc(byte_buffer* buf, uint32_t capacity, int32_t start_idx) {
    if (!buf) return -1;
    // The old pointer is overwritten without being freed, so the buffer must not own a block yet.
    buf->data = static_cast<char*>(safe_malloc(capacity));
    if (!buf->data || start_idx < 0 || static_cast<uint32_t>(start_idx) > capacity) {
        free(buf->data);
        *buf = byte_buffer{};
        return -1;
    }
    buf->capacity = capacity;
    buf->idx = start_idx;
    buf->len = 0;
    return static_cast<int>(capacity);
}

int buffer_realloc(byte_buffer* buf, int32_t n, int32_t minimum) {
    if (!buf || n < 0) return -1;
    // One byte more than asked is reserved: n of 2047 needs 2048. The result is this wanted size,
    // which may be less than the capacity.
    int64_t wanted = static_cast<int64_t>(n) + 1;
    if (minimum > wanted) wanted = minimum;
    if (!ensure_capacity(buf, wanted)) return -1;
    return static_cast<int>(wanted);
}

int buffer_free(byte_buffer* buf) {
    if (!buf) return -1;
    free(buf->data);
    *buf = byte_buffer{};
    return 0;
}

int buffer_set(byte_buffer* buf, int32_t idx, int32_t len) {
    if (!buf || idx < 0 || len < 0 || static_cast<int64_t>(idx) + len > buf->capacity) return -1;
    buf->idx = idx;
    buf->len = len;
    return 0;
}

int buffer_consume(byte_buffer* buf, int32_t n) {
    if (!buf || n < 0 || n > buf->len) return -1;
    buf->idx += n;
    buf->len -= n;
    return 0;
}

int buffer_compact(byte_buffer* buf) {
    if (!buf) return -1;
    if (buf->idx != 0) {
        if (buf->len > 0) memmove(buf->data, buf->data + buf->idx, static_cast<size_t>(buf->len));
        buf->idx = 0;
    }
    return 0;
}

// Puts the bytes of src in front of those of dst and leaves the result at offset 0; src is
// unchanged.
int buffer_prepend(byte_buffer* dst, const byte_buffer* src, int32_t minimum) {
    if (!dst || !src) return -1;
    const int64_t total = static_cast<int64_t>(dst->len) + src->len;
    // Leaves room for the extra byte that buffer_realloc adds.
    if (total > INT32_MAX - 1) return -1;
    if (buffer_realloc(dst, static_cast<int32_t>(total), minimum) < 0) return -1;
    // The held bytes must move out of the way before src is copied to the front; the old and new
    // ranges may overlap.
    if (dst->len > 0) memmove(dst->data + src->len, dst->data + dst->idx, static_cast<size_t>(dst->len));
    if (src->len > 0) memcpy(dst->data, src->data + src->idx, static_cast<size_t>(src->len));
    dst->idx = 0;
    dst->len = static_cast<int32_t>(total);
    return dst->len;
}

// Replaces what dst holds, from its current offset on, so any space kept free in front stays free.
int buffer_copy(byte_buffer* dst, const byte_buffer* src) {
    if (!dst || !src) return -1;
    const int64_t end = static_cast<int64_t>(dst->idx) + src->len;
    if (end > dst->capacity) {
        const int64_t wanted = end > kCopyMinimum ? end : kCopyMinimum;
        if (!ensure_capacity(dst, wanted)) return -1;
    }
    if (src->len > 0) memcpy(dst->data + dst->idx, src->data + src->idx, static_cast<size_t>(src->len));
    dst->len = src->len;
    return dst->len;
}

int buffer_resize_empty(byte_buffer* buf, uint32_t capacity) {
    if (!buf || buf->len != 0 || capacity == 0 || capacity > INT32_MAX) return -1;
    if (capacity != buf->capacity) {
        // Growth and shrinking both happen here, and with no bytes held nothing can be cut off.
        void* block = safe_realloc(buf->data, capacity);
        if (!block) return -1;
        buf->data = static_cast<char*>(block);
        buf->capacity = capacity;
    }
    buf->idx = 0;
    return static_cast<int>(capacity);
}
