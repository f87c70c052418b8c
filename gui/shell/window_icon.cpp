#include "shell/window_icon.h"

#include <array>

namespace qmvacc {
namespace {

// A rounded square shading from blue at the top to teal at the bottom,
// holding two white forward chevrons: the accelerator's mark.
constexpr bool inside_rounded_square(int x, int y) {
    constexpr int margin = 4, radius = 26;
    constexpr int lo = margin, hi = window_icon_side - 1 - margin;
    if (x < lo || x > hi || y < lo || y > hi) return false;
    const int cx = x < lo + radius ? lo + radius : (x > hi - radius ? hi - radius : x);
    const int cy = y < lo + radius ? lo + radius : (y > hi - radius ? hi - radius : y);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// A chevron pointing right whose tip is at (tip, 64).
constexpr bool on_chevron(int x, int y, int tip) {
    constexpr int half_height = 30, thickness = 14;
    const int dy = y < 64 ? 64 - y : y - 64;
    if (dy > half_height) return false;
    const int back = tip - dy;  // the chevron's front edge at this row
    return x <= back && x > back - thickness;
}

constexpr std::array<std::uint8_t, window_icon_bytes> draw_icon() {
    std::array<std::uint8_t, window_icon_bytes> pixels{};
    for (int y = 0; y < window_icon_side; ++y) {
        for (int x = 0; x < window_icon_side; ++x) {
            const auto at = static_cast<std::size_t>((y * window_icon_side + x) * 4);
            if (!inside_rounded_square(x, y)) continue;  // transparent
            const bool mark = on_chevron(x, y, 70) || on_chevron(x, y, 100);
            pixels[at + 0] = mark ? 255 : static_cast<std::uint8_t>(20 + y / 8);
            pixels[at + 1] = mark ? 255 : static_cast<std::uint8_t>(110 + y / 2);
            pixels[at + 2] = mark ? 255 : static_cast<std::uint8_t>(230 - y / 3);
            pixels[at + 3] = 255;
        }
    }
    return pixels;
}

constexpr auto icon_pixels = draw_icon();

}  // namespace

std::span<const std::uint8_t, window_icon_bytes> default_window_icon() { return icon_pixels; }

}  // namespace qmvacc
