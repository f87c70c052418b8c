#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "obfs/http_obfs.h"
#include "common/log.h"

velbo_options g_options;

namespace {

enum class opt {
    help, daemon, server_host, server_port, local_host, local_port, method, key,
    obfs_host, obfs_http_uri, obfs_http_method, obfs, unix_path, ip_acl_mode,
    ipgeo_acl_conf, host_acl_mode, host_acl_conf, user_stat_file, socks5_user,
    socks5_passwd, ipv6_first, ipv6_enable, max_duration,
};

struct named_opt {
    const char* name;
    opt id;
};

// Tried in this order; an argument selects the first option it begins with.
constexpr named_opt kCommandLine[] = {
    {"-h", opt::help},
    {"-d", opt::daemon},
    {"-s", opt::server_host},
    {"-p", opt::server_port},
    {"-b", opt::local_host},
    {"-l", opt::local_port},
    {"-m", opt::method},
    {"-k", opt::key},
    {"--obfs-host", opt::obfs_host},
    {"--obfs-http-uri", opt::obfs_http_uri},
    {"--obfs-http-method", opt::obfs_http_method},
    {"--obfs", opt::obfs},
    {"--unix-path", opt::unix_path},
    {"--ip-acl-mode", opt::ip_acl_mode},
    {"--ipgeo-acl-conf", opt::ipgeo_acl_conf},
    {"--host-acl-mode", opt::host_acl_mode},
    {"--host-acl-conf", opt::host_acl_conf},
    {"--user-stat-file", opt::user_stat_file},
    {"--socks5-user", opt::socks5_user},
    {"--socks5-passwd", opt::socks5_passwd},
    {"--ipv6-first", opt::ipv6_first},
    {"--ipv6-enable", opt::ipv6_enable},
    {"--max-duration", opt::max_duration},
};

// Settings-file keys, in the order they are compared.
constexpr named_opt kSettingsFile[] = {
    {"local-host", opt::local_host},
    {"local-port", opt::local_port},
    {"server-host", opt::server_host},
    {"server-port", opt::server_port},
    {"encrypt-method", opt::method},
    {"encrypt-key", opt::key},
    {"socks5-user", opt::socks5_user},
    {"socks5-passwd", opt::socks5_passwd},
    {"ip-acl-mode", opt::ip_acl_mode},
    {"ipgeo-acl-conf", opt::ipgeo_acl_conf},
    {"host-acl-mode", opt::host_acl_mode},
    {"host-acl-conf", opt::host_acl_conf},
    {"user-stat-file", opt::user_stat_file},
    {"obfs", opt::obfs},
    {"obfs-host", opt::obfs_host},
    {"obfs-http-uri", opt::obfs_http_uri},
    {"obfs-http-method", opt::obfs_http_method},
    {"ipv6-enable", opt::ipv6_enable},
    {"max-duration", opt::max_duration},
};

void apply_option(opt id, const char* value, velbo_options& o) {
    switch (id) {
        case opt::help: break;  // handled by the caller
        case opt::daemon: o.daemon = atoi(value); break;
        case opt::server_host: o.server_host = value; break;
        case opt::server_port: o.server_port = value; break;
        case opt::local_host:
            o.local_host_text = value;
            parse_local_addrs(value, o.local_addrs);
            break;
        case opt::local_port: o.local_port = value; break;
        case opt::method: o.method = value; break;
        case opt::key: o.key = value; break;
        case opt::obfs_host: o.obfs_host = value; break;
        case opt::obfs_http_uri: o.obfs_http_uri = value; break;
        case opt::obfs_http_method: o.obfs_http_method = value; break;
        case opt::obfs: o.obfs = value; break;
        case opt::unix_path: o.unix_path = value; break;
        case opt::ip_acl_mode: o.ip_acl_mode = atoi(value); break;
        case opt::ipgeo_acl_conf: o.ipgeo_acl_conf = value; break;
        case opt::host_acl_mode: o.host_acl_mode = atoi(value); break;
        case opt::host_acl_conf: o.host_acl_conf = value; break;
        case opt::user_stat_file: o.user_stat_file = value; break;
        case opt::socks5_user: o.socks5_user = value; break;
        case opt::socks5_passwd: o.socks5_passwd = value; break;
        case opt::ipv6_first: o.ipv6_first = atoi(value); break;
        case opt::ipv6_enable: o.ipv6_enable = atoi(value); break;
        case opt::max_duration: o.max_duration = atoi(value); break;
    }
}

const named_opt* match_command_line(const char* arg) {
    for (const auto& n : kCommandLine)
        if (strncmp(arg, n.name, strlen(n.name)) == 0) return &n;
    return nullptr;
}

// A key selects the first name it is a leading part of (the key "server"
// selects "server-host"); a key longer than the name never matches.
const named_opt* match_settings_key(std::string_view key) {
    for (const auto& n : kSettingsFile)
        if (key.size() <= strlen(n.name) && strncmp(key.data(), n.name, key.size()) == 0) return &n;
    return nullptr;
}

// Whole numbers from 1 to 65535 only: no sign, no trailing text, no wrap.
bool parse_port(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v < 1 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

bool parse_pairs(int argc, char** argv, velbo_options& o) {
    if ((argc - 1) % 2 != 0) {
        LOGW_AS("parse_argus", "\toption %s has no value", log_escape(argv[argc - 1]).c_str());
        return false;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const named_opt* n = match_command_line(argv[i]);
        if (!n) continue;  // unknown option: skipped with its value
        if (n->id == opt::help) return false;
        apply_option(n->id, argv[i + 1], o);
    }
    return true;
}

bool validate(velbo_options& o) {
    if (!o.server_host || !o.server_port || o.local_addrs.empty() || !o.local_port) return false;
    if (!parse_port(*o.server_port, o.server_port_number)) {
        LOGW_AS("parse_argus", "\tinvalid port for -p: %s", log_escape(*o.server_port).c_str());
        return false;
    }
    if (!parse_port(*o.local_port, o.local_port_number)) {
        LOGW_AS("parse_argus", "\tinvalid port for -l: %s", log_escape(*o.local_port).c_str());
        return false;
    }
    if ((o.socks5_user && o.socks5_user->empty()) || (o.socks5_passwd && o.socks5_passwd->empty())) {
        LOGW_AS("parse_argus", "\tauth_user is NEED!");
        return false;
    }
    if (!o.method || (o.method->compare(0, 4, "none") != 0 && !o.key)) {
        LOGW_AS("parse_argus", "\tmethod or key is NULL!");
        return false;
    }
    if (o.max_duration < 0) o.max_duration = 0;
    o.selected_obfs = bind_obfs_plugin(o.obfs, o.obfs_host, o.obfs_http_uri, o.obfs_http_method, o.server_port_number);
    // Settings that would not fit the request header or the server name, or
    // would split the header, are refused rather than cut or sent.
    if (o.selected_obfs) {
        if (const std::string fault = http_obfs_settings_fault(*o.selected_obfs); !fault.empty()) {
            LOGW_AS("parse_argus", "\t%s", fault.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

void parse_local_addrs(const char* text, std::vector<std::string>& addrs) {
    if (!text) return;
    std::string_view rest(text);
    while (addrs.size() < kMaxLocalAddrs) {
        const size_t comma = rest.find(',');
        addrs.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

std::optional<std::string> path_basename(const char* path) {
    if (!path) return std::nullopt;
    const char* slash = strrchr(path, '/');
    if (!slash) slash = strrchr(path, '\\');
    return std::string(slash ? slash + 1 : path);
}

void parse_argus_short(const char* path, velbo_options& o) {
    FILE* f = fopen(path, "r");
    if (!f) {
        LOGE("open file [%s] failed!", log_escape(path).c_str());
        return;
    }
    char line[256];  // at most 255 characters; a longer line goes on as the next one
    while (fgets(line, sizeof line, f)) {
        const char first = line[0];
        if (first == '\n' || first == '\r' || first == ' ' || first == '#') continue;
        std::string_view text(line);
        const size_t space = text.find(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view key = text.substr(0, space);
        const size_t value_start = text.find_first_not_of(' ', space + 1);
        if (value_start == std::string_view::npos) continue;
        const size_t semicolon = text.find(';', value_start);
        if (semicolon == std::string_view::npos || semicolon == value_start) continue;
        const named_opt* n = match_settings_key(key);
        if (!n) continue;
        const std::string value(text.substr(value_start, semicolon - value_start));
        apply_option(n->id, value.c_str(), o);
    }
    fclose(f);
}

bool parse_options(int argc, char** argv, velbo_options& o) {
    o = velbo_options{};
    if (argc > 5) {
        if (!parse_pairs(argc, argv, o)) return false;
    } else if (argc == 5 && strncmp(argv[1], "-d", 2) == 0 && strncmp(argv[3], "-c", 2) == 0) {
        o.daemon = atoi(argv[2]);
        parse_argus_short(argv[4], o);
    }
    if (!validate(o)) return false;
    o.acl_password = o.host_acl_conf ? path_basename(o.host_acl_conf->c_str()) : std::nullopt;
    return true;
}

void parse_argus(int argc, char** argv) {
    if (!parse_options(argc, argv, g_options)) exit(1);
}
