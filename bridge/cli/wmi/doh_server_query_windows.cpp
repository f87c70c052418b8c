#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include "doh_server_query.h"

namespace vqcli {

namespace {

// Releases one COM interface when it goes.
template <typename T>
class com_ref {
public:
    com_ref() = default;
    com_ref(const com_ref&) = delete;
    com_ref& operator=(const com_ref&) = delete;
    ~com_ref() {
        if (p_) p_->Release();
    }
    T* operator->() const { return p_; }
    T** out() { return &p_; }
    void** out_void() { return reinterpret_cast<void**>(&p_); }
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

class bstr {
public:
    explicit bstr(const wchar_t* text) : b_(SysAllocString(text)) {}
    bstr(const bstr&) = delete;
    bstr& operator=(const bstr&) = delete;
    ~bstr() { SysFreeString(b_); }
    operator BSTR() const { return b_; }

private:
    BSTR b_;
};

class variant {
public:
    variant() { VariantInit(&v_); }
    variant(const variant&) = delete;
    variant& operator=(const variant&) = delete;
    ~variant() { VariantClear(&v_); }
    VARIANT* get() { return &v_; }

private:
    VARIANT v_;
};

// The thread's COM set-up for the length of the query.
class com_session {
public:
    com_session() {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (hr == RPC_E_CHANGED_MODE) hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        ready_ = SUCCEEDED(hr);
    }
    com_session(const com_session&) = delete;
    com_session& operator=(const com_session&) = delete;
    ~com_session() {
        if (ready_) CoUninitialize();
    }
    bool ready() const { return ready_; }

private:
    bool ready_ = false;
};

// An address as UTF-8 of at most 63 bytes; empty when it does not fit.
std::string utf8_address(const wchar_t* text) {
    char out[64];
    if (text == nullptr || WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr) == 0)
        return {};
    return out;
}

// The "ServerAddress" of one result as text; empty when missing or unusable.
std::string server_address(IWbemClassObject* object) {
    variant value;
    if (FAILED(object->Get(L"ServerAddress", 0, value.get(), nullptr, nullptr))) return {};
    VARIANT* v = value.get();
    if (V_VT(v) == VT_BSTR) return utf8_address(V_BSTR(v));
    if (V_VT(v) == (VT_BSTR | VT_BYREF)) return V_BSTRREF(v) ? utf8_address(*V_BSTRREF(v)) : std::string();
    if (V_VT(v) == VT_EMPTY || V_VT(v) == VT_NULL) return {};
    variant text;
    if (FAILED(VariantChangeType(text.get(), v, 0, VT_BSTR))) return {};
    return utf8_address(V_BSTR(text.get()));
}

}  // namespace

doh_server_query_result query_doh_servers() {
    doh_server_query_result result;
    result.failed = true;
    com_session com;
    if (!com.ready()) return result;

    const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(security) && security != RPC_E_TOO_LATE) return result;

    com_ref<IWbemLocator> locator;
    if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                locator.out_void())))
        return result;
    com_ref<IWbemServices> services;
    const bstr name_space(L"ROOT\\StandardCimv2");
    if (FAILED(locator->ConnectServer(name_space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out())))
        return result;
    if (FAILED(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE)))
        return result;
    com_ref<IEnumWbemClassObject> results;
    const bstr language(L"WQL");
    const bstr query(L"SELECT * FROM MSFT_DnsClientDohServerAddress");
    if (FAILED(services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                   results.out())))
        return result;

    result.failed = false;
    for (;;) {
        com_ref<IWbemClassObject> object;
        ULONG returned = 0;
        const HRESULT hr = results->Next(WBEM_INFINITE, 1, object.out(), &returned);
        if (FAILED(hr)) result.failed = true;
        if (hr != WBEM_S_NO_ERROR || returned == 0) break;
        if (std::string address = server_address(object.get()); !address.empty())
            result.addresses.push_back(std::move(address));
    }
    return result;
}

}  // namespace vqcli
