#include "commands/http/http_proxy.h"

#include <algorithm>
#include <cctype>

#include "system/process.h"
#include "system/text_encoding.h"

namespace qmvacc {

namespace {

constexpr std::string_view internet_settings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

bool same_text(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string with_scheme(std::string_view proxy) {
    proxy = sys::trim_ascii_white_space(proxy);
    if (proxy.empty() || proxy.find("://") != std::string_view::npos) return std::string(proxy);
    return "http://" + std::string(proxy);
}

std::string variable(const environment_lookup& environment, const char* upper, const char* lower) {
    if (auto value = environment(upper); value && !value->empty()) return *value;
    if (auto value = environment(lower); value && !value->empty()) return *value;
    return {};
}

proxy_table from_system(const SystemProxyConfig& system) {
    proxy_table table;
    if (!system.enabled || !system.proxy_server) return table;
    const std::string_view server = *system.proxy_server;
    if (server.find('=') == std::string_view::npos) {
        table.http = table.https = with_scheme(server);
        return table;
    }
    std::size_t start = 0;
    while (start <= server.size()) {
        const std::size_t end = std::min(server.find(';', start), server.size());
        const std::string_view entry = server.substr(start, end - start);
        if (const std::size_t eq = entry.find('='); eq != std::string_view::npos) {
            const std::string_view scheme = sys::trim_ascii_white_space(entry.substr(0, eq));
            if (same_text(scheme, "http")) table.http = with_scheme(entry.substr(eq + 1));
            if (same_text(scheme, "https")) table.https = with_scheme(entry.substr(eq + 1));
        }
        start = end + 1;
    }
    return table;
}

}  // namespace

proxy_table choose_proxies(const environment_lookup& environment, const SystemProxyConfig& system) {
    const std::string http = variable(environment, "HTTP_PROXY", "http_proxy");
    const std::string https = variable(environment, "HTTPS_PROXY", "https_proxy");
    const std::string all = variable(environment, "ALL_PROXY", "all_proxy");
    if (http.empty() && https.empty() && all.empty()) return from_system(system);
    return {with_scheme(http.empty() ? all : http), with_scheme(https.empty() ? all : https)};
}

const proxy_table& process_proxies() {
    static const proxy_table table = [] {
        const auto settings = read_proxy_config(internet_settings);
        const auto* system = std::get_if<SystemProxyConfig>(&settings);
        return choose_proxies(sys::environment_variable, system ? *system : SystemProxyConfig{});
    }();
    return table;
}

bool proxy_exempts(std::string_view no_proxy, std::string_view host) {
    std::size_t start = 0;
    while (start <= no_proxy.size()) {
        const std::size_t end = std::min(no_proxy.find(',', start), no_proxy.size());
        std::string_view entry = sys::trim_ascii_white_space(no_proxy.substr(start, end - start));
        start = end + 1;
        if (entry == "*") return true;
        if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
        if (entry.starts_with('.')) entry.remove_prefix(1);
        if (entry.empty()) continue;
        if (same_text(host, entry)) return true;
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            same_text(host.substr(host.size() - entry.size()), entry)) {
            return true;
        }
    }
    return false;
}

std::string proxy_for(const sys::http_url& url) {
    const proxy_table& table = process_proxies();
    const std::string& proxy = url.https ? table.https : table.http;
    if (proxy.empty()) return proxy;
    const auto no_proxy = [] {
        if (auto value = sys::environment_variable("NO_PROXY")) return *value;
        return sys::environment_variable("no_proxy").value_or("");
    }();
    return proxy_exempts(no_proxy, url.host) ? std::string() : proxy;
}

}  // namespace qmvacc
