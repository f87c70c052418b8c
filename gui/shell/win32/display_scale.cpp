#include "shell/win32/display_scale.h"

namespace qmvacc::win32 {
namespace {

template <class Function>
Function exported(HMODULE module, const char* name) {
    return module != nullptr ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                             : nullptr;
}

}  // namespace

display_scale::display_scale(HMODULE user32)
    : dpi_for_window_(exported<decltype(dpi_for_window_)>(user32, "GetDpiForWindow")),
      dpi_for_system_(exported<decltype(dpi_for_system_)>(user32, "GetDpiForSystem")),
      adjust_window_rect_for_dpi_(
          exported<decltype(adjust_window_rect_for_dpi_)>(user32, "AdjustWindowRectExForDpi")) {}

const display_scale& display_scale::of_this_system() {
    static const display_scale scale(GetModuleHandleW(L"user32.dll"));
    return scale;
}

UINT display_scale::system_dpi() const {
    if (dpi_for_system_ != nullptr) return dpi_for_system_();
    UINT dpi = USER_DEFAULT_SCREEN_DPI;
    if (HDC screen = GetDC(nullptr)) {
        const int pixels_per_inch = GetDeviceCaps(screen, LOGPIXELSX);
        if (pixels_per_inch > 0) dpi = static_cast<UINT>(pixels_per_inch);
        ReleaseDC(nullptr, screen);
    }
    return dpi;
}

UINT display_scale::window_dpi(HWND window) const {
    if (dpi_for_window_ != nullptr) {
        if (const UINT dpi = dpi_for_window_(window); dpi != 0) return dpi;
    }
    return system_dpi();
}

SIZE display_scale::framed(SIZE inner, DWORD style, UINT dpi) const {
    RECT outer{0, 0, inner.cx, inner.cy};
    if (adjust_window_rect_for_dpi_ != nullptr) {
        adjust_window_rect_for_dpi_(&outer, style, FALSE, 0, dpi);
    } else {
        AdjustWindowRectEx(&outer, style, FALSE, 0);
    }
    return {outer.right - outer.left, outer.bottom - outer.top};
}

}  // namespace qmvacc::win32
