#include "origin_body.h"

#include <cstring>
#include <vector>

#include "text.h"

namespace {

// splitmix64 of the word index: any offset is reached without generating
// what comes before it.
uint64_t word_at(uint64_t index) {
    uint64_t z = index * 0x9E3779B97F4A7C15ull + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

void fill_origin_body(uint64_t offset, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = offset + done;
        const uint64_t word = word_at(at / 8);
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
        const size_t skip = at % 8;
        const size_t take = std::min<size_t>(8 - skip, out.size() - done);
        std::memcpy(out.data() + done, bytes + skip, take);
        done += take;
    }
}

sha256_stream::sha256_stream() {
    mbedtls_md_init(&ctx_);
    mbedtls_md_setup(&ctx_, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 0);
    mbedtls_md_starts(&ctx_);
}

sha256_stream::~sha256_stream() { mbedtls_md_free(&ctx_); }

void sha256_stream::update(std::span<const uint8_t> bytes) { mbedtls_md_update(&ctx_, bytes.data(), bytes.size()); }

std::string sha256_stream::hex_digest() {
    uint8_t digest[32];
    mbedtls_md_finish(&ctx_, digest);
    return to_hex(digest);
}

std::string origin_body_sha256(uint64_t size) {
    sha256_stream hash;
    std::vector<uint8_t> chunk(1 << 20);
    for (uint64_t done = 0; done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
        fill_origin_body(done, std::span(chunk.data(), n));
        hash.update(std::span(chunk.data(), n));
        done += n;
    }
    return hash.hex_digest();
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
    sha256_stream hash;
    hash.update(bytes);
    return hash.hex_digest();
}
