/*
 * Turns a block of RGBA bytes into an icon handle that the caller owns. The pixels are checked,
 * copied in blue-first order into a bitmap the system allocates, and joined with a mask; a failure
 * at any step gives null, and the bitmaps made so far are freed on return.
 */
#include "shell/win32/win32_icon.h"

#include <cstring>

namespace qmvacc::win32 {
namespace {

struct bitmap_deleter {
    void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using unique_bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, bitmap_deleter>;

}  // namespace

unique_icon make_icon(const frame::rgba_image& image) {
    const std::size_t pixels = std::size_t{image.width} * image.height;
    // The zero test matters: an empty image would pass the size comparison as 0 == 0. A 32 x 32
    // image must bring exactly 4096 bytes.
    if (pixels == 0 || image.width > 4096 || image.height > 4096 || image.pixels.size() != pixels * 4) return nullptr;

    // A top-down 32-bit DIB holds BGRA; its alpha makes the shape, so the
    // mask only has to exist.
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = static_cast<LONG>(image.width);
    // Negative height puts the first row at the top, so the rows copy in order.
    header.bV5Height = -static_cast<LONG>(image.height);
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00ff0000;
    header.bV5GreenMask = 0x0000ff00;
    header.bV5BlueMask = 0x000000ff;
    header.bV5AlphaMask = 0xff000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    unique_bitmap color(CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                         nullptr, 0));
    ReleaseDC(nullptr, screen);
    if (!color || bits == nullptr) return nullptr;
    // This memory belongs to the bitmap and goes with it.
    auto* out = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* in = &image.pixels[i * 4];
        // RGBA 10 20 30 ff is stored as 30 20 10 ff, matching the masks above.
        out[i * 4 + 0] = in[2];
        out[i * 4 + 1] = in[1];
        out[i * 4 + 2] = in[0];
        out[i * 4 + 3] = in[3];
    }
    unique_bitmap mask(CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr));
    if (!mask) return nullptr;
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color.get();
    info.hbmMask = mask.get();
    // The system copies both bitmaps, so freeing ours on return leaves the icon intact.
    return unique_icon(CreateIconIndirect(&info));
}

}  // namespace qmvacc::win32
