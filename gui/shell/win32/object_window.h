// The window procedure of a window that belongs to an object of ours: the
// object's `this` comes with CreateWindowExW, is kept in the window's user
// data, and gets every message until the window is gone.
#pragma once

#include <windows.h>

namespace qmvacc::win32 {

// Registers the class once per process; false when the system refuses it.
inline bool register_window_class(const wchar_t* name, WNDPROC procedure) {
    WNDCLASSEXW info{};
    info.cbSize = sizeof(info);
    info.lpfnWndProc = procedure;
    info.hInstance = GetModuleHandleW(nullptr);
    info.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    info.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    info.lpszClassName = name;
    return RegisterClassExW(&info) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// T has `HWND hwnd_`, which is set when the window is made and cleared when
// it is destroyed, and `LRESULT on_message(UINT, WPARAM, LPARAM)`; T makes
// this function its friend.
template <class T>
LRESULT CALLBACK object_window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<T*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<T*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->hwnd_ = nullptr;
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    return self->on_message(message, wparam, lparam);
}

}  // namespace qmvacc::win32
