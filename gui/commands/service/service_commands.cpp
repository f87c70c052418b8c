/*
 * Fetches the timestamp service's reply for a given `t` and serves the sign salt. `fetch_data`
 * reads the argument, takes the default settings and hands both to `fetch_timestamp`, which can
 * also be run with other settings. The salt is computed from constants at each call, without any
 * request.
 */
#include "commands/service/service_commands.h"

#include <utility>

#include "commands/service_values.h"

namespace qmvacc {

timestamp_settings default_timestamp_settings() {
    timestamp_settings settings;
    settings.host = std::string(service_values::timestamp_host);
    return settings;
}

std::string timestamp_url(const timestamp_settings& settings, std::uint64_t t) {
    return settings.scheme + "://" + settings.host + "/timestamp.php?t=" + std::to_string(t);
}

asio::awaitable<command_outcome> fetch_timestamp(command_runtime& runtime, std::uint64_t t, timestamp_settings settings) {
    // The URL is built before `settings.client` is moved away below.
    HttpRequest request{timestamp_url(settings, t), "GET", {}, ""};
    const http_outcome outcome = co_await fetch_async(runtime, std::move(request), std::move(settings.client));
    if (const auto* error = std::get_if<http_error>(&outcome)) co_return command_error{error->text};
    // The body is passed on as text whatever the HTTP status; only an `http_error` becomes a
    // command error.
    co_return json(std::get<http_answer>(outcome).body);
}

asio::awaitable<command_outcome> fetch_data(command_runtime& runtime, command_args args) {
    const auto t = args.get<std::uint64_t>("t");
    auto settings = default_timestamp_settings();
    co_return co_await fetch_timestamp(runtime, t, std::move(settings));
}

std::string sign_salt() {
    std::string salt;
    for (std::size_t i = 0; i < service_values::sign_salt_codes.size(); ++i) {
        // The mask depends on the index, so a code decodes correctly only at its own position in
        // the table.
        salt += static_cast<char>(service_values::sign_salt_codes[i] ^ service_values::sign_salt_mask(i));
    }
    return salt;
}

asio::awaitable<command_outcome> get_sign_salt(command_runtime&, command_args) { co_return json(sign_salt()); }

}  // namespace qmvacc
