// Which proxy an HTTP request goes through: the environment's proxy
// variables, else the current user's system proxy setting, read once per
// process; NO_PROXY, read for every request, names the exceptions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/proxy/proxy_config.h"
#include "system/http_url.h"

namespace qmvacc {

struct proxy_table {
    std::string http;   // "" for none, else "scheme://host:port"
    std::string https;
    bool operator==(const proxy_table&) const = default;
};

using environment_lookup = std::function<std::optional<std::string>(const char* name)>;

// HTTP_PROXY, HTTPS_PROXY and ALL_PROXY (upper case, else lower case); when
// none is set, the system setting when it is enabled: one host:port for every
// scheme, or "scheme=host:port" entries separated by semicolons. A proxy
// without a scheme is an HTTP proxy.
proxy_table choose_proxies(const environment_lookup& environment, const SystemProxyConfig& system);

// The process's table, chosen by the first call.
const proxy_table& process_proxies();

// Whether a NO_PROXY list (comma-separated; "*" for all; a name also covers
// its subdomains, with or without a leading dot) exempts `host`.
bool proxy_exempts(std::string_view no_proxy, std::string_view host);

// The proxy for one request: the process's table, unless NO_PROXY as it is
// now exempts the URL's host.
std::string proxy_for(const sys::http_url& url);

}  // namespace qmvacc
