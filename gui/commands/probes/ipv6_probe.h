// get_ipv6_from_native: the machine's public IPv6 address, as the first of
// five IPv6 echo services asked at once reports it.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "command/command_args.h"
#include "command/command_outcome.h"
#include "command/command_runtime.h"
#include "commands/http/http_fetch.h"

namespace qmvacc {

struct ipv6_probe_settings {
    std::vector<std::string> urls;                // asked in this order
    std::chrono::milliseconds probe_limit{4000};  // one probe's whole exchange
    std::chrono::milliseconds overall_wait{6000};
    std::string trusted_roots_pem;  // "" for the system's roots
};

// The settings of the build.
ipv6_probe_settings default_ipv6_probe_settings();

struct ipv6_probe_results;  // the probes' shared channel

// One probe: GET `url`, clean the body, hand it on when it is an IPv6
// address; a failed probe only ends.
asio::awaitable<void> probe_ipv6_url(command_runtime& runtime, http_client_settings client, std::string url,
                                     std::shared_ptr<ipv6_probe_results> results);

// The command body with the settings given: the first address found; else
// "所有 IPv6 探测均失败" once every probe has ended, or "IPv6 探测超时".
asio::awaitable<command_outcome> find_public_ipv6(command_runtime& runtime, ipv6_probe_settings settings);

asio::awaitable<command_outcome> get_ipv6_from_native(command_runtime& runtime, command_args args);

// The echo text as the probe cleans it: white space trimmed, then "[" and "]"
// from both ends, then the first line, trimmed again.
std::string clean_echo_text(std::string_view text);

// An IPv6 address in a text form of RFC 4291: no brackets, zone or prefix.
bool is_ipv6_text(const std::string& text);

}  // namespace qmvacc
