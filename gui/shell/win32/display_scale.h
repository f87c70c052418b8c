// The display's scale (DPI) as the window "main" of this per-monitor aware
// program needs it. The functions that answer it for any window and any
// scale (GetDpiForWindow, GetDpiForSystem, AdjustWindowRectExForDpi) came
// with Windows 10 1607, and Windows 10 1507 refuses to start a program that
// imports them: they are looked up in user32 at run time. Without them every
// window has the system's scale (the screen's LOGPIXELSX), and a frame is
// measured by AdjustWindowRectEx, at the system's metrics, which is also the
// frame that Windows of that age draws for a per-monitor aware window.
#pragma once

#include <windows.h>

namespace qmvacc::win32 {

class display_scale {
public:
    // Those functions as `user32` exports them; a module without them gives
    // the system's scale.
    explicit display_scale(HMODULE user32);
    // Looked up in this process's user32 once.
    static const display_scale& of_this_system();

    UINT system_dpi() const;
    UINT window_dpi(HWND window) const;
    // The outer size of a window of `style` (no menu, no extended style)
    // whose client area is `inner` at `dpi`.
    SIZE framed(SIZE inner, DWORD style, UINT dpi) const;

private:
    UINT(WINAPI* dpi_for_window_)(HWND) = nullptr;
    UINT(WINAPI* dpi_for_system_)() = nullptr;
    BOOL(WINAPI* adjust_window_rect_for_dpi_)(RECT*, DWORD, BOOL, DWORD, UINT) = nullptr;
};

}  // namespace qmvacc::win32
