// The HTTP exchange through WinHTTP, synchronously on the calling thread. The
// whole exchange keeps to its deadline: every step gets what is left of it as
// its own time limit.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>

#include "system/http_failure_table.h"
#include "system/http_transport.h"
#include "system/windows/wide_text.h"

namespace sys {

namespace {

struct handle_closer {
    void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using internet_handle = std::unique_ptr<void, handle_closer>;

// WinHTTP's errors in the kinds and causes of our error texts.
constexpr http_error_entry winhttp_errors[] = {
    {ERROR_WINHTTP_INVALID_URL, http_failure_kind::builder, "invalid URL"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, http_failure_kind::builder, "URL scheme is not allowed"},
    {ERROR_WINHTTP_TIMEOUT, http_failure_kind::request, "operation timed out"},
    {WSAETIMEDOUT, http_failure_kind::request, "operation timed out"},  // Wine's WinHTTP, reading the body
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, http_failure_kind::request, "dns error: could not resolve the host name"},
    {ERROR_WINHTTP_CANNOT_CONNECT, http_failure_kind::request, "could not connect to the server"},
    {ERROR_WINHTTP_CONNECTION_ERROR, http_failure_kind::request, "connection closed before the message completed"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, http_failure_kind::request, "invalid HTTP response"},
    {ERROR_WINHTTP_SECURE_FAILURE, http_failure_kind::request, "TLS handshake failed: the server's certificate was not accepted"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, http_failure_kind::request, "TLS handshake failed: unknown certificate authority"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, http_failure_kind::request, "TLS handshake failed: certificate name mismatch"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, http_failure_kind::request, "TLS handshake failed: certificate expired"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, http_failure_kind::request, "TLS handshake failed"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, http_failure_kind::request, "operation cancelled"},
    {ERROR_NOT_ENOUGH_MEMORY, http_failure_kind::request, "out of memory"},
};

// Header bytes go through WinHTTP one UTF-16 unit per byte.
std::wstring bytes_as_wide(std::string_view bytes) {
    std::wstring wide;
    wide.reserve(bytes.size());
    for (const char c : bytes) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

// A head's text back to the bytes the server sent, when WinHTTP gave one
// unit per byte; a text it decoded otherwise stays that text, as UTF-8.
std::string wide_as_bytes(std::wstring_view wide) {
    if (std::any_of(wide.begin(), wide.end(), [](wchar_t unit) { return unit > 0xFF; })) {
        return from_wide(wide, unpaired_surrogates::replace);
    }
    std::string bytes;
    bytes.reserve(wide.size());
    for (const wchar_t unit : wide) bytes += static_cast<char>(unit);
    return bytes;
}

// What is left of the deadline, in what WinHTTP's limits take; 0 when it has passed.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

bool keep_to_deadline(HINTERNET h, std::chrono::steady_clock::time_point deadline) {
    const int left = remaining_ms(deadline);
    if (left == 0) {
        SetLastError(ERROR_WINHTTP_TIMEOUT);
        return false;
    }
    return WinHttpSetTimeouts(h, left, left, left, left);
}

// "name: value" lines of a raw head; the status line is skipped.
http_fields parse_fields(std::wstring_view head) {
    http_fields fields;
    std::size_t start = head.find(L"\r\n");
    while (start != std::wstring_view::npos) {
        const std::size_t end = head.find(L"\r\n", start + 2);
        const std::wstring_view line = head.substr(start + 2, end == std::wstring_view::npos ? end : end - start - 2);
        start = end;
        const std::size_t colon = line.find(L':');
        if (colon == std::wstring_view::npos) continue;
        auto trim = [](std::wstring_view text) {
            while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) text.remove_prefix(1);
            while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.remove_suffix(1);
            return text;
        };
        fields.emplace_back(wide_as_bytes(trim(line.substr(0, colon))), wide_as_bytes(trim(line.substr(colon + 1))));
    }
    return fields;
}

// A named proxy for WinHTTP: "host:port" of an HTTP proxy.
bool named_proxy(const std::string& proxy, std::wstring& named) {
    const std::size_t scheme_end = proxy.find("://");
    const std::string scheme = proxy.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") return false;
    std::string authority = proxy.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    named = to_wide(authority);
    return true;
}

}  // namespace

http_result perform_http_exchange(const http_exchange& exchange) {
    http_result result;
    bool head_received = false;
    const auto fail = [&](DWORD code) {
        result.failure = describe_http_failure(winhttp_errors, static_cast<long>(code),
                                               "WinHTTP error " + std::to_string(code), head_received);
        return result;
    };
    if (!exchange.trusted_roots_pem.empty()) {
        result.failure = http_failure{http_failure_kind::builder, "root certificates of one's own are not supported"};
        return result;
    }
    // Never automatic proxy discovery: no proxy, or the named one.
    std::wstring proxy;
    if (!exchange.proxy.empty() && !named_proxy(exchange.proxy, proxy)) {
        result.failure = http_failure{http_failure_kind::builder, "unsupported proxy scheme"};
        return result;
    }
    internet_handle session(WinHttpOpen(nullptr, proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                        proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return fail(GetLastError());
    if (!keep_to_deadline(session.get(), exchange.deadline)) return fail(GetLastError());
    internet_handle connection(WinHttpConnect(session.get(), to_wide(exchange.url.host).c_str(), exchange.url.port, 0));
    if (!connection) return fail(GetLastError());
    internet_handle request(WinHttpOpenRequest(connection.get(), to_wide(exchange.method).c_str(),
                                               bytes_as_wide(exchange.url.path_and_query).c_str(), nullptr,
                                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               exchange.url.https ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return fail(GetLastError());
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);

    std::wstring fields;
    for (const auto& [name, value] : exchange.fields) fields += bytes_as_wide(name + ": " + value + "\r\n");
    if (!keep_to_deadline(request.get(), exchange.deadline)) return fail(GetLastError());
    const DWORD body_size = static_cast<DWORD>(exchange.body.size());
    if (!WinHttpSendRequest(request.get(), fields.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : fields.c_str(),
                            static_cast<DWORD>(fields.size()),
                            body_size ? const_cast<char*>(exchange.body.data()) : WINHTTP_NO_REQUEST_DATA, body_size,
                            body_size, 0)) {
        return fail(GetLastError());
    }
    if (!keep_to_deadline(request.get(), exchange.deadline)) return fail(GetLastError());
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return fail(GetLastError());
    head_received = true;

    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    result.reply.status = static_cast<int>(status);
    size = 0;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    std::wstring head(size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, head.data(),
                            &size, WINHTTP_NO_HEADER_INDEX)) {
        head.resize(size / sizeof(wchar_t));
        result.reply.fields = parse_fields(head);
    }

    char buffer[16384];
    for (;;) {
        if (!keep_to_deadline(request.get(), exchange.deadline)) return fail(GetLastError());
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), buffer, sizeof buffer, &read)) return fail(GetLastError());
        if (read == 0) break;
        result.reply.body.append(buffer, read);
    }
    return result;
}

}  // namespace sys
