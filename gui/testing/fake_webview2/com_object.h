// The stand-in's COM objects: counted as the host's own are
// (counted_object), held through ComPtr, made with their first reference
// taken over.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <utility>

#include "shell/win32/webview2/com_handler.h"
#include "shell/win32/webview2/webview2_interfaces.h"

namespace qmvacc::webview2::fake {

// Every interface begins with IUnknown's slots at the object's address, so
// the pointer serves as an IUnknown* even where the interface is declared
// without its methods (the host's handlers for events we never raise).
template <class T>
IUnknown* as_unknown(T* object) {
    return reinterpret_cast<IUnknown*>(object);
}

template <class T, class... Args>
ComPtr<T> make_object(Args&&... args) {
    return adopt(new T(std::forward<Args>(args)...));
}

// What the objects of a closed web view answer.
inline const HRESULT closed_error = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

}  // namespace qmvacc::webview2::fake
