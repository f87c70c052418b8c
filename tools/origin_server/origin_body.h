// The origin server's generated bodies: a fixed pseudo-random byte stream, so
// a test can check a download of any size against a hash it computes itself.
#pragma once

#include <mbedtls/md.h>

#include <cstdint>
#include <span>
#include <string>

// Bytes [offset, offset + out.size()) of the stream.
void fill_origin_body(uint64_t offset, std::span<uint8_t> out);

// Lower-case hex SHA-256 of the first `size` bytes of the stream.
std::string origin_body_sha256(uint64_t size);

// SHA-256 over bytes that arrive in pieces.
class sha256_stream {
public:
    sha256_stream();
    ~sha256_stream();
    sha256_stream(const sha256_stream&) = delete;
    sha256_stream& operator=(const sha256_stream&) = delete;
    void update(std::span<const uint8_t> bytes);
    std::string hex_digest();  // lower-case hex; ends the stream

private:
    mbedtls_md_context_t ctx_;
};

// Lower-case hex SHA-256 of any bytes.
std::string sha256_hex(std::span<const uint8_t> bytes);
