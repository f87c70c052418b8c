// The host's own COM objects that WebView2 calls back: a handler of one
// interface whose Invoke runs a function of ours. References are counted
// as COM wants (the runtime may hold a handler after the call that gave it),
// and QueryInterface answers the handler's interface and IUnknown's.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace qmvacc::webview2 {

using Microsoft::WRL::ComPtr;

// Takes over a new object's first reference. (mingw's ComPtr::Attach adds a
// reference of its own, unlike the WRL it copies, and would keep the object
// alive for ever.)
template <class T>
ComPtr<T> adopt(T* object) {
    ComPtr<T> held(object);
    if (object != nullptr) object->Release();
    return held;
}

namespace detail {

template <class Method>
struct invoke_parameters;
template <class Interface, class... Args>
struct invoke_parameters<HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> {
    using function = std::function<HRESULT(Args...)>;
    template <class Base>
    struct handler : Base {
        explicit handler(function body) : body_(std::move(body)) {}
        HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_(args...); }
        function body_;
    };
};

}  // namespace detail

// A COM object of ours answering `Interface` and IUnknown, deleted at its
// last Release: the host's handlers, and the stand-in runtime's objects in
// the tests.
template <class Interface>
class counted_object : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(iid, Interface::iid) || IsEqualIID(iid, IID_IUnknown)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~counted_object() = default;

private:
    std::atomic<ULONG> references_{1};
};

// A handler of `Interface` (one whose own method is Invoke) running `body`.
template <class Interface, class Body>
ComPtr<Interface> make_handler(Body&& body) {
    using parameters = detail::invoke_parameters<decltype(&Interface::Invoke)>;
    using object = typename parameters::template handler<counted_object<Interface>>;
    return adopt(static_cast<Interface*>(new object(typename parameters::function(std::forward<Body>(body)))));
}

}  // namespace qmvacc::webview2
