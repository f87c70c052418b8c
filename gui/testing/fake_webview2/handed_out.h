// Values handed to the host through [out] parameters.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cwchar>
#include <string_view>

#include "shell/win32/webview2/com_handler.h"

namespace qmvacc::webview2::fake {

// A copy the host frees with CoTaskMemFree.
inline HRESULT hand_out(std::wstring_view text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::wmemcpy(*out, text.data(), text.size());
    (*out)[text.size()] = L'\0';
    return S_OK;
}

// An object, with a reference of the host's own.
template <class Interface, class T>
HRESULT hand_out(const ComPtr<T>& object, Interface** out) {
    if (out == nullptr) return E_POINTER;
    *out = object.Get();
    if (*out != nullptr) (*out)->AddRef();
    return S_OK;
}

template <class T>
HRESULT hand_out(T value, T* out) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
}

}  // namespace qmvacc::webview2::fake
