// The node's side of the obfuscation: takes the client's HTTP upgrade request
// or TLS-like ClientHello off the incoming bytes, and wraps the node's bytes in
// the matching answer (101 response, or ServerHello + ChangeCipherSpec +
// handshake record) followed by application-data records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class obfs_kind { none, http, tls };

std::optional<obfs_kind> parse_obfs_name(std::string_view name);
const char* obfs_name(obfs_kind kind);

constexpr size_t kMaxHttpRequestHeader = 8192;
constexpr size_t kMaxTlsRecord = 16384;

// Joins the bodies of TLS application-data records (17 03 03, length, body);
// records may be split anywhere across calls.
class tls_record_reader {
public:
    // Appends the bodies to `out`; false on a header other than 17 03 03 or a
    // body longer than kMaxTlsRecord.
    bool read(std::span<const uint8_t> in, std::vector<uint8_t>& out);

private:
    uint8_t header_[5] = {};
    size_t header_seen_ = 0;
    size_t body_left_ = 0;
};

class obfs_server {
public:
    explicit obfs_server(obfs_kind kind) : kind_(kind) {}

    // Appends the cipher stream carried by `in` to `out`; false when the bytes
    // cannot come from the client (bad request, bad record, oversized header).
    bool unwrap(std::span<const uint8_t> in, std::vector<uint8_t>& out);
    // Appends `in` as the node sends it: the first call carries the answer to
    // the client's opening. Empty input appends nothing.
    void wrap(std::span<const uint8_t> in, std::vector<uint8_t>& out);

    // What the client's opening named (empty until it arrived).
    const std::string& host() const { return host_; }

private:
    bool unwrap_http(std::span<const uint8_t> in, std::vector<uint8_t>& out);
    bool unwrap_tls(std::span<const uint8_t> in, std::vector<uint8_t>& out);
    bool take_client_hello(std::vector<uint8_t>& out);
    void answer_http(std::vector<uint8_t>& out) const;
    void answer_tls(std::vector<uint8_t>& out) const;

    obfs_kind kind_;
    bool opened_ = false;   // the client's opening was taken
    bool answered_ = false;
    std::vector<uint8_t> opening_;  // bytes of the opening collected so far
    std::string host_;
    std::string websocket_key_;
    std::vector<uint8_t> session_id_;
    tls_record_reader records_;
};

// RFC 6455: Base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string websocket_accept_value(std::string_view key);
