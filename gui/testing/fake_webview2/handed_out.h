// Values handed to the host through [out] parameters.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cwchar>
#include <string_view>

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

template <class T>
HRESULT hand_out(T value, T* out) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
}

}  // namespace qmvacc::webview2::fake
