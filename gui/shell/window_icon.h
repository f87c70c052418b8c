// The program's default window icon, which the tray shows too: 128 x 128
// pixels of 8-bit RGBA, rows top to bottom, built into the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qmvacc {

inline constexpr int window_icon_side = 128;
inline constexpr std::size_t window_icon_bytes = window_icon_side * window_icon_side * 4;  // 65,536

std::span<const std::uint8_t, window_icon_bytes> default_window_icon();

}  // namespace qmvacc
