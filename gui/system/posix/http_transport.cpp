// The HTTP exchange through libcurl, standing in for WinHTTP on Linux.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include "system/http_failure_table.h"
#include "system/http_transport.h"

namespace sys {

namespace {

using easy_handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using header_list = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// libcurl's errors in the kinds and causes of our error texts.
constexpr http_error_entry curl_errors[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, http_failure_kind::builder, "URL scheme is not allowed"},
    {CURLE_URL_MALFORMAT, http_failure_kind::builder, "invalid URL"},
    {CURLE_OPERATION_TIMEDOUT, http_failure_kind::request, "operation timed out"},
    {CURLE_COULDNT_RESOLVE_HOST, http_failure_kind::request, "dns error: could not resolve the host name"},
    {CURLE_COULDNT_RESOLVE_PROXY, http_failure_kind::request, "dns error: could not resolve the proxy's name"},
    {CURLE_COULDNT_CONNECT, http_failure_kind::request, "could not connect to the server"},
    {CURLE_BAD_CONTENT_ENCODING, http_failure_kind::decode, nullptr},
    {CURLE_OUT_OF_MEMORY, http_failure_kind::request, "out of memory"},
};

struct receiver {
    http_reply& reply;
    bool in_head = false;        // between a status line and the empty line that ends its head
    bool head_received = false;  // the final head has ended: what follows is body and trailers
};

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The code of a status line, "HTTP/<version> <three digits>[ <reason>]",
// which libcurl has checked before it hands the line over.
int status_code(std::string_view line) {
    const std::size_t space = line.find(' ');
    int code = 0;
    if (space != std::string_view::npos) {
        const std::string_view digits = line.substr(space + 1, 3);
        std::from_chars(digits.data(), digits.data() + digits.size(), code);
    }
    return code;
}

// One line of a head at a time. A head opens with a status line and ends
// with an empty line; only then may another head follow (after an interim
// 1xx answer), so a field line that merely begins with "HTTP/" is a field.
// Lines after the final head (trailers) are not the head's fields.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& r = *static_cast<receiver*>(user);
    const std::string_view line(data, size * count);
    if (r.head_received) return size * count;
    if (!r.in_head) {
        r.reply.fields.clear();
        r.reply.status = status_code(line);
        r.in_head = true;
    } else if (trimmed(line).empty()) {
        r.in_head = false;
        r.head_received = r.reply.status >= 200;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        r.reply.fields.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                    std::string(trimmed(line.substr(colon + 1))));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<receiver*>(user)->reply.body.append(data, size * count);
    return size * count;
}

bool has_field(const http_fields& fields, std::string_view name) {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& field) {
        return std::equal(field.first.begin(), field.first.end(), name.begin(), name.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    });
}

}  // namespace

http_result perform_http_exchange(const http_exchange& exchange) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    http_result result;
    easy_handle curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        result.failure = http_failure{http_failure_kind::builder, "could not create a transfer"};
        return result;
    }
    CURL* h = curl.get();
    char message[CURL_ERROR_SIZE] = {};
    receiver r{result.reply};

    // libcurl adds fields of its own unless told otherwise: an empty value
    // removes one, "name;" sends a field with an empty value.
    header_list fields(nullptr, curl_slist_free_all);
    const auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(fields.get(), line.c_str());
        if (grown) {
            fields.release();
            fields.reset(grown);
        }
        return grown != nullptr;
    };
    bool added = true;
    for (const auto& [name, value] : exchange.fields) added &= add(value.empty() ? name + ";" : name + ": " + value);
    if (!has_field(exchange.fields, "content-type")) added &= add("Content-Type:");
    added &= add("Expect:");
    if (!added) {
        result.failure = http_failure{http_failure_kind::builder, "out of memory"};
        return result;
    }

    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(exchange.deadline -
                                                                                 std::chrono::steady_clock::now());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(h, CURLOPT_URL, exchange.url.text.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
    if (exchange.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!exchange.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, exchange.body.data());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields.get());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, remaining.count())));
    curl_easy_setopt(h, CURLOPT_PROXY, exchange.proxy.c_str());  // "" also keeps libcurl off the environment
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
    curl_blob roots{};
    if (!exchange.trusted_roots_pem.empty()) {
        roots.data = const_cast<char*>(exchange.trusted_roots_pem.data());
        roots.len = exchange.trusted_roots_pem.size();
        roots.flags = CURL_BLOB_COPY;
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    }

    const CURLcode rc = remaining.count() <= 0 ? CURLE_OPERATION_TIMEDOUT : curl_easy_perform(h);
    if (rc != CURLE_OK) {
        result.failure = describe_http_failure(curl_errors, rc, *message ? message : curl_easy_strerror(rc), r.head_received);
    }
    return result;
}

}  // namespace sys
