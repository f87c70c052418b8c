/*
 * Carries one HTTP request description to a relay and its answer back, as one coroutine per call.
 * send_udp_request reads the arguments, and relay_exchange opens a socket, encodes the request
 * under a new message id, sends it and waits for a datagram or the deadline. The reply then passes
 * the size limit, decode_packet and the id comparison before read_answer turns it into an outcome
 * by packet type. Failures of these network and decoding steps come back as command_error values,
 * and progress lines go to standard output.
 */
#include "commands/udp_relay/udp_client.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

#include "command/http_records.h"
#include "command/socket_address.h"
#include "command/error_text.h"
#include "system/text_encoding.h"
#include "commands/udp_relay/udp_protocol.h"
#include "commands/udp_relay/utc_time.h"

namespace qmvacc {

namespace {

constexpr auto answer_wait = std::chrono::seconds(5);
constexpr std::size_t receive_buffer_size = 8192;
// Holds any UDP datagram whole, so a reply longer than receive_buffer_size is
// seen at its full length and refused, never cut short by the system (whose
// truncation path also differs between platforms).
constexpr std::size_t largest_datagram = 65536;

// One whole line per write; without a console the write just goes nowhere.
void diagnostic(std::FILE* stream, const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

std::string hex_id(std::uint64_t id) {
    // The text needs 19 bytes: "0x", 16 hex digits and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(id));
    return text;
}

command_outcome read_answer(const UdpPacket& reply) {
    switch (reply.packet_type) {
        case udp_packet_type::server_error:
            // The relay's own message is passed on only if it is valid UTF-8; otherwise a fixed
            // text takes its place.
            return command_error{"服务器错误: " + (sys::is_valid_utf8(reply.body) ? reply.body : std::string("未知错误"))};
        case udp_packet_type::answer:
            if (const auto bad = sys::check_utf8(reply.body)) {
                return command_error{"响应数据不是有效的UTF-8: " + bad->describe()};
            }
            try {
                // The body is read into the response record and written out again, so a reply with
                // a missing field fails here instead of reaching the caller.
                return to_json(parse_http_response(reply.body));
            } catch (const json_read_error& e) {
                return command_error{std::string("解析响应JSON失败: ") + e.what()};
            }
        default: return command_error{"未知的响应类型: " + std::to_string(reply.packet_type)};
    }
}

// The parameters are taken by value so that they live in the coroutine's frame across its
// suspensions.
asio::awaitable<command_outcome> relay_exchange(std::string server_addr, HttpRequest request) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    // Makes a failed operation complete with an error code as its value. The || below waits for
    // the first operation that does not throw, so a receive error that threw would be held back
    // until the timer ran out.
    const auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

    asio::ip::udp::socket socket(executor);
    asio::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    // Port 0 gives every call its own local port, which keeps concurrent exchanges apart.
    if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
    if (ec) co_return command_error{"创建 UDP socket 失败: " + error_text(ec)};

    const auto started = std::chrono::steady_clock::now();
    diagnostic(stdout, "请求时间: " + utc_time_text(std::chrono::system_clock::now()));
    const std::uint64_t id = new_message_id();
    std::string body;
    std::string write_failure;
    try {
        body = to_json_text(to_json(request));
    } catch (const json::exception& e) {
        write_failure = json_exception_detail(e);
    }
    if (!write_failure.empty()) co_return command_error{"序列化请求失败: " + write_failure};
    const auto datagram = encode_packet({id, udp_packet_type::request, std::move(body)});

    // The text is parsed, not looked up: "localhost:9" is refused.
    const auto server = parse_socket_address(server_addr);
    if (!server) co_return command_error{"无效的服务器地址: invalid socket address syntax"};
    // Connected, the socket takes datagrams only from the relay it asked.
    socket.connect(*server, ec);
    if (!ec) co_await socket.async_send(asio::buffer(datagram), asio::redirect_error(asio::use_awaitable, ec));
    // Covers connect and send alike. The socket is IPv4, so an address such as "[::1]:9" parses
    // but ends here.
    if (ec) co_return command_error{"发送数据包失败: " + error_text(ec)};
    diagnostic(stdout, "等待服务器响应 (超时 " + std::to_string(answer_wait.count()) + " 秒)...");

    std::vector<std::uint8_t> buffer(largest_datagram);
    // Started after the send, so the five seconds cover the wait alone.
    asio::steady_timer deadline(executor, answer_wait);
    auto first = co_await (socket.async_receive(asio::buffer(buffer), as_tuple) || deadline.async_wait(as_tuple));
    // Index 1 means the timer finished first; the || has then cancelled the receive.
    if (first.index() == 1) co_return command_error{"等待响应超时"};
    auto [receive_ec, size] = std::get<0>(first);
    // 8192 bytes still pass; 8193 are reported as a receive failure.
    if (!receive_ec && size > receive_buffer_size) receive_ec = asio::error::message_size;
    if (receive_ec) co_return command_error{"接收响应失败: " + error_text(receive_ec)};
    // Cut to the received bytes, because decode_packet takes the buffer's size as the datagram's
    // length.
    buffer.resize(size);

    const auto decoded = decode_packet(buffer);
    if (const auto* failure = std::get_if<std::string>(&decoded)) co_return command_error{*failure};
    const auto& reply = std::get<UdpPacket>(decoded);
    // A reply with another id ends the call; there is no second receive.
    if (reply.message_id != id) {
        const std::string text = "响应消息ID不匹配: 期望 " + hex_id(id) + ", 收到 " + hex_id(reply.message_id);
        diagnostic(stderr, "错误: " + text);
        co_return command_error{text};
    }
    command_outcome outcome = read_answer(reply);
    if (std::holds_alternative<json>(outcome)) {
        diagnostic(stdout, "响应时间: " + utc_time_text(std::chrono::system_clock::now()));
        // Measured on the steady clock, so a change of the system time during the exchange cannot
        // distort it.
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", elapsed.count());
        diagnostic(stdout, std::string("总耗时: ") + seconds + " 秒");
    }
    co_return outcome;
}

}  // namespace

asio::awaitable<command_outcome> send_udp_request(command_runtime&, command_args args) {
    auto server_addr = args.get<std::string>("serverAddr");
    auto request = args.get<HttpRequest>("httpRequest");
    co_return co_await relay_exchange(std::move(server_addr), std::move(request));
}

}  // namespace qmvacc
