/*
 * Tries to send one "ping" datagram from an IPv4 socket and answers whether the system took it.
 * The socket is opened and bound first, then the target comes from parsing the host as an address
 * or, failing that, from a blocking lookup run through the runtime. The first target that can be
 * connected is used. Setup and lookup failures become command errors, whereas a failed send is the
 * answer false.
 */
#include "commands/probes/udp_check.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "command/socket_address.h"
#include "command/error_text.h"

namespace qmvacc {

namespace {

// Covers the send alone; the name lookup before it is not under this limit.
constexpr auto send_limit = std::chrono::seconds(5);

using endpoints = std::vector<asio::ip::udp::endpoint>;

// The system resolver, in its own order; blocking.
std::pair<asio::error_code, endpoints> resolve(const std::string& host, std::uint16_t port) {
    asio::io_context io;
    asio::ip::udp::resolver resolver(io);
    asio::error_code ec;
    // `numeric_service` keeps the port text from being looked up as a service name.
    const auto results = resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service, ec);
    endpoints found;
    if (!ec) {
        for (const auto& entry : results) found.push_back(entry.endpoint());
    }
    return {ec, std::move(found)};
}

}  // namespace

asio::awaitable<command_outcome> udp_check(command_runtime& runtime, command_args args) {
    using namespace asio::experimental::awaitable_operators;
    const auto host = args.get<std::string>("host");
    const auto port = args.get<std::uint16_t>("port");
    const auto executor = co_await asio::this_coro::executor;

    asio::ip::udp::socket socket(executor);
    asio::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    // Port 0 lets the system pick a free local port.
    if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
    if (ec) co_return command_error{error_text(ec)};

    endpoints targets;
    // A literal address needs no lookup. A bracketed IPv6 address parses here too, but then fails
    // at `connect` on the IPv4 socket.
    if (const auto numeric = parse_socket_address(host + ":" + std::to_string(port))) {
        targets.push_back(*numeric);
    } else {
        // Named, not a temporary: GCC 12 mishandles temporaries that live
        // across a suspension.
        auto lookup = [host, port] { return resolve(host, port); };
        auto resolved = co_await runtime.run_blocking(std::move(lookup));
        if (resolved.first) co_return command_error{error_text(resolved.first)};
        targets = std::move(resolved.second);
    }
    // Without this check the loop would be skipped with `ec` still clear, and the send would run
    // on a socket without a peer.
    if (targets.empty()) co_return command_error{"could not resolve to any address"};
    for (const auto& target : targets) {
        // Connecting a UDP socket sends nothing; it only fixes the peer. `ec` keeps the latest
        // attempt, so if all targets fail the last one's error is reported.
        socket.connect(target, ec);
        if (!ec) break;
    }
    if (ec) co_return command_error{error_text(ec)};

    static constexpr char ping[] = {'p', 'i', 'n', 'g'};
    const auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    asio::steady_timer deadline(executor, send_limit);
    auto sent = co_await (socket.async_send(asio::buffer(ping), as_tuple) || deadline.async_wait(as_tuple));
    if (sent.index() == 1) co_return command_error{"Timeout"};
    // Index 0 means that the send finished before the deadline, with or without an error.
    const auto& [send_ec, bytes] = std::get<0>(sent);
    co_return json(!send_ec && bytes > 0);
}

}  // namespace qmvacc
