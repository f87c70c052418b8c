// How a second start's argument list and working folder travel to the
// running instance (a Unix socket on Linux, a named pipe on Windows): u32
// size of what follows, u32 count, then each argument and the folder as u32
// length and bytes; all little-endian.
#pragma once

#include <chrono>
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
// What one connected start may cost the running instance before it is
// dropped: the time to send its whole message (a real start sends it at
// once), and how many may be sending at one time (a newcomer beyond that
// drops the oldest, so that a real start always gets in).
struct hand_over_limits {
    std::chrono::milliseconds deadline;
    std::size_t pending;
};
// The program's own, which the program entry hands the platform's listener.
inline constexpr hand_over_limits program_hand_over_limits{std::chrono::seconds(10), 16};

// The running instance's one-byte answer once it has dealt with a hand-over.
inline constexpr char hand_over_answer = 'K';

// The whole message, size first.
std::string encode_hand_over(const SingleInstancePayload& message);
// The size that the first four bytes announce.
std::uint32_t hand_over_body_size(std::string_view size_bytes);
// The body after the size; nothing when it is malformed.
std::optional<SingleInstancePayload> decode_hand_over(std::string_view body);

}  // namespace qmvacc
