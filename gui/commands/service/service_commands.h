// The outside service's small commands: the timestamp fetch and the signing
// salt.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "command/command_args.h"
#include "command/command_outcome.h"
#include "command/command_runtime.h"
#include "commands/http/http_fetch.h"

namespace qmvacc {

struct timestamp_settings {
    std::string host;  // the build's timestamp host by default
    std::string scheme = "https";
    http_client_settings client;  // a 30 s limit, so that a silent service cannot hold a call forever
};

timestamp_settings default_timestamp_settings();

// "{scheme}://{host}/timestamp.php?t={t}".
std::string timestamp_url(const timestamp_settings& settings, std::uint64_t t);

// The reply's body as text whatever its status; failures are the client's
// message alone.
asio::awaitable<command_outcome> fetch_timestamp(command_runtime& runtime, std::uint64_t t, timestamp_settings settings);

// Argument `t` (64-bit unsigned).
asio::awaitable<command_outcome> fetch_data(command_runtime& runtime, command_args args);

// The 7-character signing salt, assembled from the build setting.
std::string sign_salt();
asio::awaitable<command_outcome> get_sign_salt(command_runtime& runtime, command_args args);

}  // namespace qmvacc
