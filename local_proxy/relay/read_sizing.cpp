#include "relay/read_sizing.h"

#include <algorithm>

size_t read_room(const byte_buffer* b, int32_t max) {
    const int64_t limit = std::min<int64_t>(b->capacity, max);
    const int64_t room = limit - b->idx - b->len;
    return room > 0 ? static_cast<size_t>(room) : 0;
}

void grow_after_full_read(byte_buffer* b, size_t n, size_t room, int32_t max) {
    if (n < room || static_cast<int64_t>(b->capacity) >= max) return;
    buffer_realloc(b, max - 1, 0);
}

void shrink_when_drained(byte_buffer* b) {
    if (b->len == 0 && b->capacity > static_cast<uint32_t>(kTcpBufferSize)) buffer_resize_empty(b, kTcpBufferSize);
}

int32_t node_read_max(int32_t unit_room, size_t header_pending, size_t seal_overhead) {
    const int64_t room = static_cast<int64_t>(std::min(unit_room, kLargeRead)) - static_cast<int64_t>(header_pending) -
                         static_cast<int64_t>(seal_overhead);
    return room > 0 ? static_cast<int32_t>(room) : 1;
}
