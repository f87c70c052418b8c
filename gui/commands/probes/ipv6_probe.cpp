/*
 * Asks several echo services at once for this machine's IPv6 address and answers with the first
 * usable text. `find_public_ipv6` starts one detached `probe_ipv6_url` per URL, then waits for the
 * shared channel or a timer, whichever finishes first. A probe fetches, cleans and checks the
 * body, then reports exactly once through `probe_ended`. The shared results are reference counted,
 * since probes may still be running after the command has answered.
 */
#include "commands/probes/ipv6_probe.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <utility>

#include "commands/service_values.h"
#include "system/text_encoding.h"

namespace qmvacc {

// Room for one text. Each probe that ends without a text counts down; the
// last one closes the channel when no text went in, so that the command
// learns at once that all have failed.
struct ipv6_probe_results {
    ipv6_probe_results(asio::any_io_executor executor, std::size_t probes) : channel(std::move(executor), 1), pending(probes) {}
    asio::experimental::concurrent_channel<void(asio::error_code, std::string)> channel;
    std::atomic<std::size_t> pending;
    std::atomic<bool> delivered{false};

    void probe_ended(std::optional<std::string> text) {
        // Does not wait: when the single slot is taken the text is dropped. `delivered` has to be
        // set before the countdown below, so that whichever probe brings `pending` to 0 sees it
        // and leaves the channel open for the reader.
        if (text && channel.try_send(asio::error_code{}, std::move(*text))) delivered = true;
        if (--pending == 0 && !delivered) channel.close();
    }
};

std::string clean_echo_text(std::string_view text) {
    // White space goes first so that the brackets stand at the ends: " [2001:db8::1]\n" becomes
    // "[2001:db8::1]", then "2001:db8::1".
    text = sys::trim_ascii_white_space(text);
    while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) text.remove_suffix(1);
    return std::string(sys::trim_ascii_white_space(text));
}

bool is_ipv6_text(const std::string& text) {
    // The parser would accept a zone such as "fe80::1%eth0", so "%" is refused beforehand.
    if (text.find_first_of("%/[]") != std::string::npos) return false;
    asio::error_code ec;
    asio::ip::make_address_v6(text, ec);
    return !ec;
}

ipv6_probe_settings default_ipv6_probe_settings() {
    ipv6_probe_settings settings;
    for (const auto url : service_values::ipv6_echo_urls) settings.urls.emplace_back(url);
    return settings;
}

// Runs detached, so it takes its settings, URL and results by value; `runtime` is a reference and
// must outlive the probe.
asio::awaitable<void> probe_ipv6_url(command_runtime& runtime, http_client_settings client, std::string url,
                                     std::shared_ptr<ipv6_probe_results> results) {
    std::optional<std::string> found;
    // An exception must not skip `probe_ended`: `pending` would then stay above 0, and a failure
    // of all probes would show only as a timeout.
    try {
        HttpRequest request{std::move(url), "GET", {}, ""};
        const http_outcome outcome = co_await fetch_async(runtime, std::move(request), std::move(client));
        // The HTTP status is not looked at; an error page whose body is an address counts.
        if (const auto* answer = std::get_if<http_answer>(&outcome)) {
            std::string text = clean_echo_text(answer->body);
            if (is_ipv6_text(text)) found = std::move(text);
        }
    } catch (const std::exception&) {
        // A probe that cannot run is a failed probe.
    }
    results->probe_ended(std::move(found));
}

asio::awaitable<command_outcome> find_public_ipv6(command_runtime& runtime, ipv6_probe_settings settings) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    auto results = std::make_shared<ipv6_probe_results>(executor, settings.urls.size());
    // Without URLs no probe would ever close the channel, so it is closed here and the receive
    // fails at once.
    if (settings.urls.empty()) results->channel.close();
    http_client_settings client;
    client.total_limit = settings.probe_limit;
    client.trusted_roots_pem = settings.trusted_roots_pem;
    for (auto& url : settings.urls) {
        asio::co_spawn(runtime.executor(), probe_ipv6_url(runtime, client, std::move(url), results), asio::detached);
    }

    // Errors arrive as values. If they were thrown, `||` would take a closed channel for a failed
    // branch and go on waiting for the timer.
    const auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    asio::steady_timer wait(executor, settings.overall_wait);
    auto first = co_await (results->channel.async_receive(as_tuple) || wait.async_wait(as_tuple));
    // Index 1 is the timer. Probes still running are not cancelled here; they end on their own.
    if (first.index() == 1) co_return command_error{"IPv6 探测超时"};
    auto& [ec, text] = std::get<0>(first);
    if (ec) co_return command_error{"所有 IPv6 探测均失败"};
    co_return json(std::move(text));
}

asio::awaitable<command_outcome> get_ipv6_from_native(command_runtime& runtime, command_args) {
    auto settings = default_ipv6_probe_settings();
    co_return co_await find_public_ipv6(runtime, std::move(settings));
}

}  // namespace qmvacc
