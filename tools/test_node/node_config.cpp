/*
 * Turns the command line into a node_config and stops at the first bad argument with a message in
 * `error`. Options are read from left to right: a repeated one replaces the earlier value, while
 * --map entries collect under their lower-cased names. Rules that involve several options are
 * checked after the loop, so their order on the command line is free.
 */
#include "node_config.h"

#include <algorithm>
#include <string_view>

#include "sockets.h"
#include "text.h"

const char* const kNodeUsage =
    "usage: velbo_test_node --listen HOST:PORT --cipher salsa20|xchacha20-ietf-poly1305|none\n"
    "                       [--key PASSWORD] [--obfs http|tls|none] [--user TEXT] [--password TEXT]\n"
    "                       [--map NAME=ADDRESS]... [--resolve]\n";

namespace {

// Only the verdict matters here; the address and its length are thrown away.
bool is_ip_literal(const std::string& text) {
    sockaddr_storage address;
    socklen_t length;
    return ip_literal_address(text, 0, &address, &length);
}

}  // namespace

std::optional<node_config> parse_node_args(std::span<char* const> args, std::string* error) {
    node_config config;
    bool have_listen = false, have_cipher = false, have_key = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view option = args[i];
        // Moves i on to the value, so the loop does not read it as an option. The next word is
        // taken whatever it looks like: in "--key --resolve" the key is "--resolve".
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return std::string(args[++i]);
        };
        std::optional<std::string> v;
        // Handled before value() is called, which would swallow the argument after it.
        if (option == "--resolve") {
            config.resolve = true;
            continue;
        }
        // An unknown option in last place is also reported as lacking a value, since names are
        // compared further down.
        if (!(v = value())) {
            *error = "option " + std::string(option) + " needs a value";
            return std::nullopt;
        }
        if (option == "--listen") {
            if (!split_host_port(*v, &config.listen_host, &config.listen_port)) {
                *error = "--listen needs IP:PORT or [IPv6]:PORT, got " + *v;
                return std::nullopt;
            }
            have_listen = true;
        } else if (option == "--cipher") {
            auto kind = parse_cipher_name(*v);
            if (!kind) {
                *error = "unknown cipher " + *v;
                return std::nullopt;
            }
            config.cipher = *kind;
            have_cipher = true;
        } else if (option == "--key") {
            config.key = *v;
            have_key = true;
        } else if (option == "--obfs") {
            auto kind = parse_obfs_name(*v);
            if (!kind) {
                *error = "unknown obfuscation " + *v;
                return std::nullopt;
            }
            config.obfs = *kind;
        } else if (option == "--user") {
            config.credentials.user = *v;
        } else if (option == "--password") {
            config.credentials.password = *v;
        } else if (option == "--map") {
            const size_t eq = v->find('=');
            const std::string address = eq == std::string::npos ? "" : v->substr(eq + 1);
            // Refuses an empty name, a missing '=' and an address that is no IP literal.
            if (eq == 0 || eq == std::string::npos || !is_ip_literal(address)) {
                *error = "--map needs NAME=IP-ADDRESS, got " + *v;
                return std::nullopt;
            }
            config.names[to_lower(v->substr(0, eq))] = address;
        } else {
            *error = "unknown option " + std::string(option);
            return std::nullopt;
        }
    }
    if (!have_listen || !have_cipher) {
        *error = "--listen and --cipher are required";
        return std::nullopt;
    }
    // have_key records that the option was given, not what it held, so an empty password passes.
    if (config.cipher != cipher_kind::none && !have_key) {
        *error = "--key is required with a cipher";
        return std::nullopt;
    }
    return config;
}
