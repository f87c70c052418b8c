// The buffer every relay, cipher and obfuscation step passes data in: one owned
// block, with the held bytes at [idx, idx + len).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct byte_buffer {
    int32_t idx = 0;        // offset of the first byte not yet consumed
    int32_t len = 0;        // bytes held from idx on
    uint32_t capacity = 0;  // bytes allocated at data
    char* data = nullptr;
};

// Every operation returns -1 and changes nothing when a buffer is null or an
// allocation fails; no operation ever claims bytes the block does not hold.
int buffer_alloc(byte_buffer* buf, uint32_t capacity, int32_t start_idx);
int buffer_realloc(byte_buffer* buf, int32_t n, int32_t minimum);
int buffer_free(byte_buffer* buf);
int buffer_set(byte_buffer* buf, int32_t idx, int32_t len);
int buffer_consume(byte_buffer* buf, int32_t n);
int buffer_compact(byte_buffer* buf);
int buffer_prepend(byte_buffer* dst, const byte_buffer* src, int32_t minimum);
int buffer_copy(byte_buffer* dst, const byte_buffer* src);
// An empty buffer (len 0) given a block of exactly `capacity` bytes, larger or
// smaller, with idx 0; -1 (nothing changed) while it holds bytes.
int buffer_resize_empty(byte_buffer* buf, uint32_t capacity);

// The bytes held, from idx on: for code that has checked the buffer already.
inline uint8_t* held_bytes(byte_buffer* buf) { return reinterpret_cast<uint8_t*>(buf->data) + buf->idx; }
inline std::string_view held_text(const byte_buffer& buf) { return {buf.data + buf.idx, static_cast<size_t>(buf.len)}; }
