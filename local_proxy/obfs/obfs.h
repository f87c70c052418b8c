// Obfuscation of the connection to the node: the selected plugin with its
// settings, and the per-connection state its two operations share. Data to the
// node is encrypted first and then wrapped; data from the node is unwrapped
// first and then decrypted. UDP is never obfuscated.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_buffer.h"

// Results of the operations besides success (0, or the new length for a wrap).
constexpr int kObfsMoreInput = -1;  // the node's answer is incomplete; the relay closes
constexpr int kObfsError = -2;      // malformed answer or failed wrap; the relay closes

// Record state of the TLS-like answer, kept across reads so that record headers
// may be split anywhere. Wide enough for any 16-bit length.
struct tls_frame {
    // 0 to 4: bytes of the current 5-byte record header read so far; negative:
    // that many bytes of the node's first record are still to come.
    int32_t header_pos = 0;
    int32_t remaining = 0;  // body bytes of the current record still to come
    uint8_t length_bytes[2] = {};
};

// One per TCP connection to the node, created when a plugin is selected.
struct obfs_state {
    int32_t send_stage = 0;  // 0 nothing sent, 1 request header or hello sent; negative: off
    int32_t recv_stage = 0;  // 0 answer header not yet stripped, 1 stripped; negative: off
    std::unique_ptr<tls_frame> tls;  // created on the first TLS receive
};

struct obfs_plugin;
using obfs_operation = int (*)(const obfs_plugin& plugin, byte_buffer* buf, int32_t capacity, obfs_state* state);

struct obfs_plugin {
    const char* name;  // "http" or "tls"
    std::string host;
    std::string uri;
    std::string method;
    uint16_t port;  // the node's port
    obfs_operation wrap_fn;
    obfs_operation unwrap_fn;

    // Wraps the ciphertext in `buf` for the node; `capacity` is the least size
    // the buffer is grown to. The new length, or kObfsError (nothing in `buf`
    // may then be sent).
    int wrap_request(byte_buffer* buf, int32_t capacity, obfs_state* state) const {
        return wrap_fn(*this, buf, capacity, state);
    }
    // Reduces the node's bytes in `buf` to bare ciphertext: 0, kObfsMoreInput or kObfsError.
    int unwrap_response(byte_buffer* buf, int32_t capacity, obfs_state* state) const {
        return unwrap_fn(*this, buf, capacity, state);
    }
};

// The "http" and "tls" records, before settings are bound (ports 80 and 443).
extern const obfs_plugin http_obfs_plugin;
extern const obfs_plugin tls_obfs_plugin;

// The plugin named `name` ("http", then "tls") carrying the given settings;
// nullopt for any other name, which means no obfuscation.
std::optional<obfs_plugin> bind_obfs_plugin(std::string_view name, std::string host, std::string uri,
                                            std::string method, uint16_t port);
