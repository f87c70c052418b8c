// How much one read takes and how large a relay buffer is between reads.
// Every buffer starts, and idles, at kTcpBufferSize. A read that fills it
// grows it at once to its direction's read size, so that a burst moves in
// large reads; once everything read has been passed on, the buffer returns to
// its starting size, so that a connection that carried a burst holds no more
// than a fresh one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"

constexpr int32_t kTcpBufferSize = 2048;
// Reads from the node or a direct destination, and client reads whose bytes
// go direct or to the node without a record limit.
constexpr int32_t kLargeRead = 65536;

// Reads one readable event may make while each fills its room and the other
// side takes everything at once: fewer waits for events in a burst, and no
// connection holds the loop for long.
constexpr int kReadsPerEvent = 8;

// Free bytes the next read into `b` may take, with at most `max` bytes held.
size_t read_room(const byte_buffer* b, int32_t max);

// After a read of `n` bytes into `room` free bytes: a full read grows the
// buffer to `max` for the next one (on failure it stays as it is).
void grow_after_full_read(byte_buffer* b, size_t n, size_t room, int32_t max);

// An empty buffer that grew goes back to kTcpBufferSize.
void shrink_when_drained(byte_buffer* b);

// The largest client read towards the node whose bytes, sealed and wrapped,
// stay within what the obfuscation takes in one unit: `unit_room` ciphertext
// bytes per wrap, less the server header still waiting to go out in front of
// the data and what sealing adds to one chunk. kLargeRead at most, 1 at least.
int32_t node_read_max(int32_t unit_room, size_t header_pending, size_t seal_overhead);
