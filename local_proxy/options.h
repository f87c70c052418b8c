// velbo's command line: option-and-value pairs, or "-d N -c file" naming a
// settings file of "key value;" lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "obfs/obfs.h"

constexpr size_t kMaxLocalAddrs = 8;
constexpr const char* kDefaultObfsHost = "www.bing.com";

struct velbo_options {
    int daemon = 0;
    std::optional<std::string> server_host;
    std::optional<std::string> server_port;
    std::optional<std::string> local_host_text;  // the last -b text as given
    std::vector<std::string> local_addrs;        // every -b address, at most 8
    std::optional<std::string> local_port;
    std::optional<std::string> method;
    std::optional<std::string> key;  // encoded -k text; the decoded key after start-up
    std::string obfs = "http";
    std::string obfs_host = kDefaultObfsHost;
    std::string obfs_http_uri = "/";
    std::string obfs_http_method = "POST";
    std::optional<std::string> unix_path;
    int ip_acl_mode = 0;
    std::optional<std::string> ipgeo_acl_conf;
    int host_acl_mode = 0;
    std::optional<std::string> host_acl_conf;
    std::optional<std::string> acl_password;  // last path component of host_acl_conf
    std::optional<std::string> user_stat_file;
    std::optional<std::string> socks5_user;
    std::optional<std::string> socks5_passwd;
    int ipv6_first = 0;
    int ipv6_enable = 0;
    int max_duration = 1440;  // minutes; 0 means no limit

    // Valid after a successful parse.
    uint16_t server_port_number = 0;
    uint16_t local_port_number = 0;
    std::optional<obfs_plugin> selected_obfs;  // none: no obfuscation
};

// The process-wide option set, filled by parse_argus and reset by teardown.
extern velbo_options g_options;

// Reads either command-line form into `out` (reset first) and validates it.
// Returns true for a valid set; false after logging the reason (the caller
// ends the process with status 1).
bool parse_options(int argc, char** argv, velbo_options& out);

// parse_options into g_options; ends the process with status 1 when invalid.
void parse_argus(int argc, char** argv);

// Appends the comma-separated addresses of `text` to the list, up to 8 in all.
void parse_local_addrs(const char* text, std::vector<std::string>& addrs);

// The part after the last "/", else after the last "\\", else the whole text.
std::optional<std::string> path_basename(const char* path);

// Reads the settings file into `out`; logs when it does not open.
void parse_argus_short(const char* path, velbo_options& out);
