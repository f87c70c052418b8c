// The node's half of the cipher layer: key from password, one encoder per
// sending direction and one decoder per receiving direction. Built on
// libsodium and mbedtls so that it checks velbo's own cipher code end to end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// Starts libsodium once (random source included); throws when it cannot.
void ensure_sodium();

enum class cipher_kind { none, salsa20, xchacha20_poly1305 };

std::optional<cipher_kind> parse_cipher_name(std::string_view name);
const char* cipher_name(cipher_kind kind);

using cipher_key = std::array<uint8_t, 32>;

// The MD5 scheme: D1 = MD5(password), Di = MD5(D(i-1) + password); key = D1 D2.
cipher_key derive_key_from_password(std::string_view password);
// HKDF-SHA1(salt, key, "ss-subkey"), 32 bytes.
cipher_key derive_aead_subkey(const cipher_key& key, std::span<const uint8_t, 32> salt);

constexpr size_t kStreamIvSize = 8;
constexpr size_t kAeadSaltSize = 32;
constexpr size_t kAeadTagSize = 16;
constexpr size_t kAeadMaxChunk = 0x3FFF;

// One sending direction: IV or salt first, then the stream or sealed chunks.
class cipher_encoder {
public:
    // A fresh random IV or salt.
    cipher_encoder(cipher_kind kind, const cipher_key& key);
    // A given one (tests): 8 bytes for salsa20, 32 for the AEAD method.
    cipher_encoder(cipher_kind kind, const cipher_key& key, std::span<const uint8_t> iv_or_salt);
    ~cipher_encoder();
    cipher_encoder(const cipher_encoder&) = delete;
    cipher_encoder& operator=(const cipher_encoder&) = delete;

    // Appends the ciphertext of `in` to `out`. Empty input appends nothing.
    void encrypt(std::span<const uint8_t> in, std::vector<uint8_t>& out);

private:
    cipher_kind kind_;
    cipher_key key_;
    std::array<uint8_t, kAeadSaltSize> iv_or_salt_{};
    cipher_key subkey_{};
    std::array<uint8_t, 24> nonce_{};
    uint64_t counter_ = 0;  // salsa20: key-stream bytes used
    bool started_ = false;
};

// One receiving direction. Ciphertext may arrive split anywhere.
class cipher_decoder {
public:
    cipher_decoder(cipher_kind kind, const cipher_key& key);
    ~cipher_decoder();
    cipher_decoder(const cipher_decoder&) = delete;
    cipher_decoder& operator=(const cipher_decoder&) = delete;

    // Appends the plaintext of everything complete so far to `out`; false
    // once the stream is forged or malformed (wrong tag, chunk length 0).
    bool decrypt(std::span<const uint8_t> in, std::vector<uint8_t>& out);

private:
    cipher_kind kind_;
    cipher_key key_;
    cipher_key subkey_{};
    std::array<uint8_t, 24> nonce_{};
    uint8_t iv_[kStreamIvSize]{};
    uint64_t counter_ = 0;
    std::vector<uint8_t> pending_;  // IV, salt or chunk bytes not used yet
    size_t pending_at_ = 0;
    bool started_ = false;          // IV or salt taken
    std::optional<size_t> chunk_length_;  // AEAD: opened length of the next chunk
};

// One UDP datagram: a fresh IV (salsa20, key stream from byte 0) or salt
// (AEAD, one seal with the zero nonce) in front; "none" passes it unchanged.
void seal_datagram(cipher_kind kind, const cipher_key& key, std::span<const uint8_t> plain, std::vector<uint8_t>& out);
// The reverse; false when the datagram is too short or forged.
bool open_datagram(cipher_kind kind, const cipher_key& key, std::span<const uint8_t> in, std::vector<uint8_t>& out);

// XORs `len` bytes with the Salsa20 key stream of (key, iv) from byte `offset`.
void salsa20_xor_at(uint8_t* out, const uint8_t* in, size_t len, const uint8_t iv[kStreamIvSize],
                    const cipher_key& key, uint64_t offset);
