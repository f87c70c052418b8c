#include "testing/fake_webview2/web_resource.h"

#include "testing/fake_webview2/fake_files.h"

namespace qmvacc::webview2::fake {
namespace {

// Answered only by our own responses: the runtime takes no other.
constexpr IID own_response_iid{0x3200e070, 0x806d, 0x4f74, {0xa8, 0x42, 0xc7, 0xe2, 0xb4, 0x4f, 0x8b, 0x94}};

}  // namespace

HRESULT web_resource_request::get_Uri(LPWSTR* uri) {
    return answer("ICoreWebView2WebResourceRequest::get_Uri", [&](const call& c) { return c.hand_out(uri_, uri); });
}
HRESULT web_resource_request::put_Uri(LPCWSTR) { return unsupported("ICoreWebView2WebResourceRequest::put_Uri"); }
HRESULT web_resource_request::get_Method(LPWSTR* method) {
    return answer("ICoreWebView2WebResourceRequest::get_Method",
                  [&](const call& c) { return c.hand_out(L"GET", method); });
}
HRESULT web_resource_request::put_Method(LPCWSTR) { return unsupported("ICoreWebView2WebResourceRequest::put_Method"); }
// A GET carries none.
HRESULT web_resource_request::get_Content(IStream** content) {
    return answer("ICoreWebView2WebResourceRequest::get_Content",
                  [&](const call& c) { return c.hand_out(ComPtr<IStream>(), content); });
}
HRESULT web_resource_request::put_Content(IStream*) {
    return unsupported("ICoreWebView2WebResourceRequest::put_Content");
}
HRESULT web_resource_request::get_Headers(ICoreWebView2HttpRequestHeaders**) {
    return unsupported("ICoreWebView2WebResourceRequest::get_Headers");
}

ComPtr<web_resource_response> web_resource_response::ours(ICoreWebView2WebResourceResponse* response) {
    void* own = nullptr;
    if (response == nullptr || FAILED(response->QueryInterface(own_response_iid, &own))) return nullptr;
    return adopt(static_cast<web_resource_response*>(own));
}

HRESULT web_resource_response::QueryInterface(REFIID iid, void** object) {
    if (object != nullptr && iid == own_response_iid) {
        *object = this;
        AddRef();
        return S_OK;
    }
    return counted_object::QueryInterface(iid, object);
}

HRESULT web_resource_response::get_Content(IStream** content) {
    return answer("ICoreWebView2WebResourceResponse::get_Content",
                  [&](const call& c) { return c.hand_out(content_, content); });
}
HRESULT web_resource_response::put_Content(IStream* content) {
    return answer("ICoreWebView2WebResourceResponse::put_Content", [&](const call&) {
        content_ = ComPtr<IStream>(content);
        return S_OK;
    });
}
HRESULT web_resource_response::get_Headers(ICoreWebView2HttpResponseHeaders**) {
    return unsupported("ICoreWebView2WebResourceResponse::get_Headers");
}
HRESULT web_resource_response::get_StatusCode(int* status) {
    return answer("ICoreWebView2WebResourceResponse::get_StatusCode",
                  [&](const call& c) { return c.hand_out(status_, status); });
}
HRESULT web_resource_response::put_StatusCode(int status) {
    return answer("ICoreWebView2WebResourceResponse::put_StatusCode", [&](const call&) {
        status_ = status;
        return S_OK;
    });
}
HRESULT web_resource_response::get_ReasonPhrase(LPWSTR* reason) {
    return answer("ICoreWebView2WebResourceResponse::get_ReasonPhrase",
                  [&](const call& c) { return c.hand_out(reason_, reason); });
}
HRESULT web_resource_response::put_ReasonPhrase(LPCWSTR reason) {
    return answer("ICoreWebView2WebResourceResponse::put_ReasonPhrase", [&](const call& c) {
        if (reason == nullptr) return c.refuse("a null reason phrase", E_INVALIDARG);
        reason_ = reason;
        return S_OK;
    });
}

HRESULT web_resource_requested_args::get_Request(ICoreWebView2WebResourceRequest** request) {
    return answer("ICoreWebView2WebResourceRequestedEventArgs::get_Request",
                  [&](const call& c) { return c.hand_out(request_, request); });
}
HRESULT web_resource_requested_args::get_Response(ICoreWebView2WebResourceResponse** response) {
    return answer("ICoreWebView2WebResourceRequestedEventArgs::get_Response",
                  [&](const call& c) { return c.hand_out(response_, response); });
}
// Null takes the answer back; anything else must be a response an
// environment made (any of the process's: the stand-in does not tell them apart).
HRESULT web_resource_requested_args::put_Response(ICoreWebView2WebResourceResponse* response) {
    return answer("ICoreWebView2WebResourceRequestedEventArgs::put_Response", [&](const call& c) {
        ComPtr<web_resource_response> own = web_resource_response::ours(response);
        if (response != nullptr && !own) return c.refuse("not a response the environment made", E_INVALIDARG);
        response_ = own;
        return S_OK;
    });
}
HRESULT web_resource_requested_args::GetDeferral(ICoreWebView2Deferral**) {
    return unsupported("ICoreWebView2WebResourceRequestedEventArgs::GetDeferral");
}
HRESULT web_resource_requested_args::get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) {
    return answer("ICoreWebView2WebResourceRequestedEventArgs::get_ResourceContext",
                  [&](const call& c) { return c.hand_out(context_, context); });
}

}  // namespace qmvacc::webview2::fake
