// A SOCKS5 client (RFC 1928, RFC 1929) for end-to-end tests, with the
// liberties curl does not take: user/password, messages written in small
// pieces, the whole opening pipelined in one write, data right after the
// request, and raw byte scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tcp_stream.h"

#include "text.h"

namespace socks5 {

using bytes = std::vector<uint8_t>;

using ::from_hex;  // "05 01 00" or "050100" -> bytes (text.h)
bytes from_text(std::string_view text);

bytes greeting(std::span<const uint8_t> methods);
bytes user_password_request(std::string_view user, std::string_view password);
// ATYP, address and port: ATYP 1 for an IPv4 literal, 4 for an IPv6
// literal, else 3 with the name's length and the name.
bytes address_bytes(std::string_view host, uint16_t port);
// 05, the command (1 CONNECT, 3 UDP ASSOCIATE), 00 and the address.
bytes connect_request(std::string_view host, uint16_t port, uint8_t command = 0x01);

struct reply {
    uint8_t code = 0xFF;  // REP: 0 succeeded
    uint8_t address_type = 0;
    bytes address;         // 4 or 16 bytes, or the name
    uint16_t port = 0;
};
// One request reply (variable length by its ATYP); nullopt when it is cut short or malformed.
std::optional<reply> read_reply(tcp_stream& stream, milliseconds deadline);

struct connect_options {
    // Offer method 2 and send these; without them offer method 0 only.
    std::optional<std::pair<std::string, std::string>> credentials;
    // Write each message in pieces of this many bytes (0: each message in one
    // write), calling `after_piece` between two pieces: it returns once the
    // proxy may be taken to have read the piece, so that pieces arrive in
    // separate reads (false gives up).
    size_t piece_size = 0;
    std::function<bool(const tcp_stream&)> after_piece;
    // Greeting, sub-negotiation, request and `data` in one write before any reply is read.
    bool pipeline_all = false;
    // Sent right after the request, before its reply is read.
    bytes data;
    // 1 CONNECT; 3 UDP ASSOCIATE (see socks5_udp.h).
    uint8_t command = 0x01;
};

struct connect_result {
    bool ok = false;     // every reply arrived and said success
    std::string error;   // what went wrong when not ok
    reply final_reply;
};

// Runs the opening on a fresh connection to the proxy.
connect_result connect(tcp_stream& stream, std::string_view host, uint16_t port, const connect_options& options,
                       milliseconds deadline);

// A raw byte script: send, expect exact bytes, shut the write side, or
// expect the peer to close.
struct step {
    enum class kind { send, expect, shut_write, expect_close } what;
    bytes data;

    static step send(bytes b) { return {kind::send, std::move(b)}; }
    static step expect(bytes b) { return {kind::expect, std::move(b)}; }
    static step shut_write() { return {kind::shut_write, {}}; }
    static step expect_close() { return {kind::expect_close, {}}; }
};

// Runs the steps in order, each bounded by `per_step`; false with `error`
// naming the first step that failed and what arrived instead.
bool run_script(tcp_stream& stream, std::span<const step> steps, milliseconds per_step, std::string* error);

}  // namespace socks5
