#include "commands/http/http_fetch.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "commands/http/http_proxy.h"
#include "system/charset.h"
#include "system/http_transport.h"
#include "system/text_encoding.h"

namespace qmvacc {

namespace {

using clock = std::chrono::steady_clock;

bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

const char* kind_text(sys::http_failure_kind kind) {
    switch (kind) {
        case sys::http_failure_kind::builder: return "builder error";
        case sys::http_failure_kind::request: return "error sending request";
        case sys::http_failure_kind::body: return "request or response body error";
        case sys::http_failure_kind::decode: return "error decoding response body";
    }
    return "error sending request";
}

std::string client_message(const char* kind, std::string_view url, std::string_view cause) {
    std::string text = kind;
    if (!url.empty()) text += " for url (" + std::string(url) + ")";
    return text + ": " + std::string(cause);
}

std::string last_field_value(const sys::http_fields& fields, std::string_view name) {
    std::string value;
    for (const auto& [n, v] : fields) {
        if (lower(n) == name) value = v;
    }
    return value;
}

// The charset parameter of a content-type value, unquoted.
std::string charset_of(std::string_view content_type) {
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        const std::size_t next = content_type.find(';', at + 1);
        std::string_view parameter = content_type.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        while (!parameter.empty() && (parameter.front() == ' ' || parameter.front() == '\t')) parameter.remove_prefix(1);
        if (const std::size_t eq = parameter.find('='); eq != std::string_view::npos && lower(parameter.substr(0, eq)) == "charset") {
            std::string_view value = parameter.substr(eq + 1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        at = next;
    }
    return {};
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The next request of a redirect, as the common HTTP clients make it: 303 (and
// 301/302 after a POST) turn into a GET without body; 307 and 308 keep both.
// Credentials do not follow to another host.
void redirect(sys::http_exchange& exchange, int status, sys::http_url next) {
    const bool to_get = status == 303 ? exchange.method != "HEAD" : (status == 301 || status == 302) && exchange.method == "POST";
    const bool other_host = lower(next.host) != lower(exchange.url.host) || next.port != exchange.url.port;
    std::erase_if(exchange.fields, [&](const auto& field) {
        const std::string name = lower(field.first);
        if (to_get && (name == "content-type" || name == "content-length")) return true;
        return other_host && (name == "authorization" || name == "cookie" || name == "proxy-authorization");
    });
    if (to_get) {
        exchange.method = "GET";
        exchange.body.clear();
    }
    exchange.url = std::move(next);
    exchange.proxy = proxy_for(exchange.url);
}

}  // namespace

bool is_method_token(std::string_view method) {
    return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

sys::http_fields request_fields(const header_map& header) {
    sys::http_fields fields;
    for (const auto& [name, value] : header) {
        if (!is_method_token(name)) continue;
        const bool value_ok = std::all_of(value.begin(), value.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b == '\t' || (b >= 32 && b != 127);
        });
        if (!value_ok) continue;
        std::string field = lower(name);
        std::erase_if(fields, [&](const auto& existing) { return existing.first == field; });
        fields.emplace_back(std::move(field), value);
    }
    if (std::none_of(fields.begin(), fields.end(), [](const auto& f) { return f.first == "accept"; })) {
        fields.emplace_back("accept", "*/*");
    }
    return fields;
}

header_map response_header(const sys::http_fields& fields) {
    header_map header;
    for (const auto& [name, value] : fields) {
        const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b == '\t' || (b >= 32 && b <= 126);
        });
        // A name may hold any byte the server sent; the page gets text.
        if (printable) header[sys::utf8_lossy(lower(name))] = value;
    }
    return header;
}

http_outcome fetch(const HttpRequest& request, const http_client_settings& settings) {
    const auto parsed = sys::parse_http_url(request.url);
    if (const auto* bad = std::get_if<sys::http_url_error>(&parsed)) {
        return http_error{http_error::stage::send, client_message("builder error", bad->absolute ? request.url : "", bad->cause)};
    }
    if (!is_method_token(request.method)) {
        return http_error{http_error::stage::send, client_message("builder error", request.url, "invalid HTTP method")};
    }
    sys::http_exchange exchange;
    exchange.method = request.method;
    exchange.url = std::get<sys::http_url>(parsed);
    exchange.fields = request_fields(request.header);
    exchange.body = request.body;
    exchange.deadline = clock::now() + settings.total_limit;
    exchange.proxy = proxy_for(exchange.url);
    exchange.trusted_roots_pem = settings.trusted_roots_pem;

    for (int redirects = 0;; ++redirects) {
        sys::http_result result = sys::perform_http_exchange(exchange);
        if (result.failure) {
            const auto stage = result.failure->kind == sys::http_failure_kind::body ||
                                       result.failure->kind == sys::http_failure_kind::decode
                                   ? http_error::stage::read_body
                                   : http_error::stage::send;
            return http_error{stage, client_message(kind_text(result.failure->kind), exchange.url.text, result.failure->cause)};
        }
        const std::string location = last_field_value(result.reply.fields, "location");
        if (is_redirect(result.reply.status) && !location.empty()) {
            const auto next = sys::parse_http_url(sys::resolve_reference(exchange.url, location));
            if (const auto* bad = std::get_if<sys::http_url_error>(&next)) {
                return http_error{http_error::stage::send, client_message("error following redirect", exchange.url.text, bad->cause)};
            }
            if (redirects == settings.max_redirects) {
                return http_error{http_error::stage::send, client_message("error following redirect", exchange.url.text, "too many redirects")};
            }
            redirect(exchange, result.reply.status, std::get<sys::http_url>(next));
            continue;
        }
        http_answer answer;
        answer.status = result.reply.status;
        answer.header = response_header(result.reply.fields);
        answer.body = sys::decode_text(result.reply.body, charset_of(last_field_value(result.reply.fields, "content-type")));
        return answer;
    }
}

asio::awaitable<http_outcome> fetch_async(command_runtime& runtime, HttpRequest request, http_client_settings settings) {
    auto work = [request = std::move(request), settings = std::move(settings)] { return fetch(request, settings); };
    co_return co_await runtime.run_on_own_thread(std::move(work));
}

}  // namespace qmvacc
