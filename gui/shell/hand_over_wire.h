// How a second start's argument list and working folder travel to the
// running instance (a Unix socket on Linux, a named pipe on Windows): u32
// size of what follows, u32 count, then each argument and the folder as u32
// length and bytes; all little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/single_instance.h"

namespace qmvacc {

// Larger messages are refused unread; a command line is far smaller.
inline constexpr std::size_t max_hand_over_bytes = 256 * 1024;
inline constexpr std::size_t hand_over_size_bytes = 4;

// The whole message, size first.
std::string encode_hand_over(const SingleInstancePayload& message);
// The size that the first four bytes announce.
std::uint32_t hand_over_body_size(std::string_view size_bytes);
// The body after the size; nothing when it is malformed.
std::optional<SingleInstancePayload> decode_hand_over(std::string_view body);

}  // namespace qmvacc
