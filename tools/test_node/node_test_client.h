// velbo's side of the node protocol, for the tests of the test node: the
// authentication block and address, the HTTP upgrade request or the
// TLS-like ClientHello around the first bytes, application-data records
// after it, and the unwrapping of the node's answer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "node_cipher.h"
#include "node_obfs.h"

using bytes = std::vector<uint8_t>;

// 0xFF, total, user, password, then ATYP (1 for an IPv4 literal, 4 for an
// IPv6 literal, else 3 with the name), address and port.
bytes node_request_bytes(const std::string& user, const std::string& password, const std::string& host,
                         uint16_t port);

struct client_settings {
    cipher_kind cipher = cipher_kind::none;
    std::string key;
    obfs_kind obfs = obfs_kind::none;
    std::string obfs_host = "cdn.example.com";
    uint16_t node_port = 80;  // goes into the HTTP Host line unless it is 80
};

// The HTTP request header that opens the "http" obfuscation.
std::string http_opening(const std::string& obfs_host, uint16_t node_port, size_t content_length);
// The ClientHello that carries `first` as its session ticket.
bytes tls_client_hello(std::span<const uint8_t> first, const std::string& obfs_host);

class node_test_client {
public:
    explicit node_test_client(const client_settings& settings);

    // Encrypts, then obfuscates: the first call opens the obfuscation.
    bytes wrap(std::span<const uint8_t> plain);
    // Takes the obfuscation off, then decrypts; false on anything malformed.
    bool unwrap(std::span<const uint8_t> in, bytes& plain);

private:
    client_settings settings_;
    cipher_key key_;
    cipher_encoder encoder_;
    cipher_decoder decoder_;
    bool sent_ = false;
    bytes answer_;        // the node's answer until its opening part is complete
    bool answered_ = false;
    size_t first_left_ = 0;  // TLS: bytes of the node's handshake record still to come
    tls_record_reader records_;
};
