#include "commands/http/http_proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace qmvacc {

namespace {

TEST(HttpProxy, TheEnvironmentComesBeforeTheSystemSetting) {
    SystemProxyConfig system_on{true, "127.0.0.1:11500", std::nullopt, std::nullopt};
    SystemProxyConfig per_scheme{true, "ftp=f:1; http=h:2;https=s:3", std::nullopt, std::nullopt};
    SystemProxyConfig system_off{false, "127.0.0.1:11500", std::nullopt, std::nullopt};
    struct choice {
        const char* name;
        std::map<std::string, std::string> environment;
        SystemProxyConfig system;
        proxy_table table;
    };
    const choice cases[] = {
        {"system for every scheme", {}, system_on, {"http://127.0.0.1:11500", "http://127.0.0.1:11500"}},
        {"system per scheme", {}, per_scheme, {"http://h:2", "http://s:3"}},
        {"system switched off", {}, system_off, {"", ""}},
        {"lower case", {{"https_proxy", "p:8"}}, system_on, {"", "http://p:8"}},
        {"upper case first", {{"HTTP_PROXY", "u:1"}, {"http_proxy", "l:1"}}, system_on, {"http://u:1", ""}},
        {"all for the rest", {{"ALL_PROXY", "socks5://a:9"}, {"HTTPS_PROXY", "https://s:4"}}, system_on,
         {"socks5://a:9", "https://s:4"}},
        {"empty is unset", {{"HTTP_PROXY", ""}}, system_on, {"http://127.0.0.1:11500", "http://127.0.0.1:11500"}},
    };
    for (const auto& c : cases) {
        const auto lookup = [&](const char* name) -> std::optional<std::string> {
            const auto found = c.environment.find(name);
            if (found == c.environment.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(choose_proxies(lookup, c.system), c.table) << c.name;
    }
}

TEST(HttpProxy, NoProxyNamesHostsAndTheirSubdomains) {
    struct exemption {
        const char* list;
        const char* host;
        bool exempt;
    };
    const exemption cases[] = {
        {"*", "anything.example", true},
        {"example.com", "example.com", true},
        {"example.com", "api.Example.com", true},
        {".example.com", "example.com", true},
        {"example.com", "badexample.com", false},
        {"localhost, 127.0.0.1 ,::1", "127.0.0.1", true},
        {"[::1]", "::1", true},
        {"", "example.com", false},
        {"a.com,,b.com", "b.com", true},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_exempts(c.list, c.host), c.exempt) << c.list << " / " << c.host;
}

}  // namespace

}  // namespace qmvacc
