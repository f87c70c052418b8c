// Reference counting and QueryInterface for the stand-in's COM objects, and
// a pointer that holds a reference, to them or to the host's objects.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <cstddef>
#include <utility>

#include "shell/win32/webview2/webview2_interfaces.h"

namespace qmvacc::webview2::fake {

// Every interface begins with IUnknown's slots at the object's address, so
// the pointer serves as an IUnknown* even where the interface is declared
// without its methods (the host's handlers for events we never raise).
template <class T>
IUnknown* as_unknown(T* object) {
    return reinterpret_cast<IUnknown*>(object);
}

template <class T>
class com_ptr {
public:
    com_ptr() = default;
    com_ptr(std::nullptr_t) {}
    // Holds `object` with a reference of its own.
    static com_ptr hold(T* object) {
        if (object != nullptr) as_unknown(object)->AddRef();
        return com_ptr(object);
    }
    // Takes over the reference `object` came with.
    static com_ptr adopt(T* object) { return com_ptr(object); }

    com_ptr(const com_ptr& other) : com_ptr(hold(other.object_)) {}
    com_ptr(com_ptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    com_ptr& operator=(com_ptr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~com_ptr() { reset(); }

    void reset() {
        if (object_ != nullptr) as_unknown(std::exchange(object_, nullptr))->Release();
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // A new reference, for an [out] parameter.
    T* add_ref() const { return hold(object_).release(); }
    T* release() { return std::exchange(object_, nullptr); }

private:
    explicit com_ptr(T* object) : object_(object) {}
    T* object_ = nullptr;
};

// Answers `Interface` and IUnknown; deletes itself at the last Release.
template <class Interface>
class com_object : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == Interface::iid || iid == __uuidof(IUnknown)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    com_object() = default;
    virtual ~com_object() = default;

private:
    std::atomic<ULONG> references_{1};
};

// What the objects of a closed web view answer.
inline const HRESULT closed_error = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

template <class T, class... Args>
com_ptr<T> make_object(Args&&... args) {
    return com_ptr<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace qmvacc::webview2::fake
