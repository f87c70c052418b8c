/*
 * Derives keys and turns plaintext into wire bytes and back, for byte streams and for single
 * datagrams. A stream encoder puts its IV or salt in front of its first ciphertext, and the
 * decoder buffers input until it holds that prefix. From there both ends move in step, by a byte
 * counter for salsa20 and by a nonce for the AEAD method, so input has to be handed over in order
 * and without gaps. The datagram functions keep no state between calls. Output is appended behind
 * whatever the caller's vector already holds.
 */
#include "node_cipher.h"

#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "byte_vectors.h"

// The static initialiser runs sodium_init a single time, even when several threads get here
// together. sodium_init returns 1 if the library was started before, so only a negative result
// counts as failure.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium cannot start");
}

// The match is exact, case included; an unknown name is left to the caller to report.
std::optional<cipher_kind> parse_cipher_name(std::string_view name) {
    if (name == "none") return cipher_kind::none;
    if (name == "salsa20") return cipher_kind::salsa20;
    if (name == "xchacha20-ietf-poly1305") return cipher_kind::xchacha20_poly1305;
    return std::nullopt;
}

const char* cipher_name(cipher_kind kind) {
    switch (kind) {
    case cipher_kind::none: return "none";
    case cipher_kind::salsa20: return "salsa20";
    case cipher_kind::xchacha20_poly1305: return "xchacha20-ietf-poly1305";
    }
    // Only a value outside the enum gets here.
    return "?";
}

// Each round yields 16 bytes, so the 32-byte key takes two: at filled 0 the password is hashed
// alone, at filled 16 the first digest followed by the password. An empty password is accepted and
// simply adds no bytes.
cipher_key derive_key_from_password(std::string_view password) {
    const mbedtls_md_info_t* md5 = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
    cipher_key key{};
    std::string input(password);
    uint8_t digest[16];
    for (size_t filled = 0; filled < key.size(); filled += sizeof digest) {
        // The previous digest has to be copied into the input before the next mbedtls_md call
        // overwrites it.
        if (filled > 0) input = std::string(reinterpret_cast<char*>(digest), sizeof digest) + std::string(password);
        if (mbedtls_md(md5, reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest) != 0)
            throw std::runtime_error("MD5 failed");
        // The min keeps the copy inside the key should its size ever stop being a multiple of 16.
        std::memcpy(key.data() + filled, digest, std::min(sizeof digest, key.size() - filled));
    }
    return key;
}

cipher_key derive_aead_subkey(const cipher_key& key, std::span<const uint8_t, 32> salt) {
    // Spelled as single characters so that sizeof gives 9. A string literal would add its
    // terminating zero to the HKDF input and produce another subkey.
    static const uint8_t info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
    cipher_key subkey{};
    if (mbedtls_hkdf(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), salt.data(), salt.size(), key.data(), key.size(), info,
                     sizeof info, subkey.data(), subkey.size()) != 0)
        throw std::runtime_error("HKDF-SHA1 failed");
    return subkey;
}

void salsa20_xor_at(uint8_t* out, const uint8_t* in, size_t len, const uint8_t iv[kStreamIvSize],
                    const cipher_key& key, uint64_t offset) {
    // Salsa20 numbers its key stream in 64-byte blocks, so the offset splits into a block and a
    // position inside it. Offset 100 with 200 bytes gives block 1 and skip 36: 28 bytes come from
    // the tail of block 1 and the other 172 from block 2 onwards.
    uint64_t block = offset / 64;
    const size_t skip = offset % 64;
    if (skip != 0 && len != 0) {
        // The partial block: one whole key-stream block, of which the tail is used.
        uint8_t stream[64] = {};
        // XORing a zeroed buffer leaves the bare key stream in it.
        crypto_stream_salsa20_xor_ic(stream, stream, sizeof stream, iv, block, key.data());
        // A short write may end inside the same block: offset 1 with 10 bytes takes 10, not 63,
        // and leaves len at 0.
        const size_t take = std::min(len, 64 - skip);
        for (size_t i = 0; i < take; ++i) out[i] = in[i] ^ stream[skip + i];
        sodium_memzero(stream, sizeof stream);
        out += take;
        in += take;
        len -= take;
        ++block;
    }
    // Whatever remains starts on a block boundary, which is the only place the libsodium call can
    // start from.
    if (len != 0) crypto_stream_salsa20_xor_ic(out, in, len, iv, block, key.data());
}

cipher_encoder::cipher_encoder(cipher_kind kind, const cipher_key& key) : kind_(kind), key_(key) {
    ensure_sodium();
    // The salt has to be drawn before the subkey is derived from it. All 32 bytes are filled for
    // each kind, though salsa20 sends and uses only the first 8.
    randombytes_buf(iv_or_salt_.data(), iv_or_salt_.size());
    if (kind_ == cipher_kind::xchacha20_poly1305) subkey_ = derive_aead_subkey(key_, iv_or_salt_);
}

cipher_encoder::cipher_encoder(cipher_kind kind, const cipher_key& key, std::span<const uint8_t> iv_or_salt)
    : kind_(kind), key_(key) {
    ensure_sodium();
    const size_t need = kind == cipher_kind::salsa20 ? kStreamIvSize : kAeadSaltSize;
    // The size must match exactly, since a short salt would leave zero bytes at the end of the
    // array and still yield a subkey.
    if (kind != cipher_kind::none && iv_or_salt.size() != need) throw std::invalid_argument("IV or salt size");
    std::copy(iv_or_salt.begin(), iv_or_salt.end(), iv_or_salt_.begin());
    if (kind_ == cipher_kind::xchacha20_poly1305) subkey_ = derive_aead_subkey(key_, iv_or_salt_);
}

cipher_encoder::~cipher_encoder() {
    // sodium_memzero is not optimised away, as a memset on an object about to die could be.
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(subkey_.data(), subkey_.size());
}

void cipher_encoder::encrypt(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    // Returning before the prefix is written means that an encoder which never had data sends
    // nothing at all.
    if (in.empty()) return;
    switch (kind_) {
    case cipher_kind::none:
        append(out, in);
        return;
    case cipher_kind::salsa20: {
        if (!started_) append(out, std::span(iv_or_salt_.data(), kStreamIvSize));
        started_ = true;
        const size_t at = out.size();
        out.resize(at + in.size());
        // The counter carries the position across calls: after writes of 1 and 63 bytes it is 64,
        // and the next write begins with block 1.
        salsa20_xor_at(out.data() + at, in.data(), in.size(), iv_or_salt_.data(), key_, counter_);
        counter_ += in.size();
        return;
    }
    case cipher_kind::xchacha20_poly1305: {
        if (!started_) append(out, iv_or_salt_);
        started_ = true;
        for (size_t done = 0; done < in.size();) {
            // One chunk holds at most 16383 bytes, so a write of 19900 becomes chunks of 16383 and
            // 3517.
            const size_t n = std::min(in.size() - done, kAeadMaxChunk);
            const uint8_t length[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            size_t at = out.size();
            // Room for both sealed parts at once: 100 payload bytes take 18 + 116 = 134. The
            // resize may move the buffer, so pointers into it are taken only afterwards.
            out.resize(at + sizeof length + kAeadTagSize + n + kAeadTagSize);
            unsigned long long sealed = 0;
            crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + at, &sealed, length, sizeof length, nullptr, 0,
                                                       nullptr, nonce_.data(), subkey_.data());
            // The nonce steps after each seal, so chunk k, counted from 0, uses 2k for its length
            // and 2k + 1 for its payload. Repeating a nonce under one subkey would break the
            // encryption, and skipping one would make the decoder fail.
            sodium_increment(nonce_.data(), nonce_.size());
            at += sealed;
            crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + at, &sealed, in.data() + done, n, nullptr, 0,
                                                       nullptr, nonce_.data(), subkey_.data());
            sodium_increment(nonce_.data(), nonce_.size());
            done += n;
        }
        return;
    }
    }
}

// The subkey stays zero here; decrypt() derives it once the salt has arrived.
cipher_decoder::cipher_decoder(cipher_kind kind, const cipher_key& key) : kind_(kind), key_(key) { ensure_sodium(); }

cipher_decoder::~cipher_decoder() {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(subkey_.data(), subkey_.size());
}

// With none and salsa20 plaintext comes out as the bytes arrive, with the AEAD method only in
// whole chunks whose tag matched. Chunks opened before a failing one stay in `out`.
bool cipher_decoder::decrypt(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    switch (kind_) {
    case cipher_kind::none:
        append(out, in);
        return true;
    case cipher_kind::salsa20: {
        if (!started_) {
            // The IV may come in parts: with 5 bytes pending and 10 arriving, 3 complete it and 7
            // are already ciphertext.
            const size_t take = std::min(in.size(), kStreamIvSize - pending_.size());
            append(pending_, in.first(take));
            in = in.subspan(take);
            if (pending_.size() < kStreamIvSize) return true;
            std::copy(pending_.begin(), pending_.end(), iv_);
            pending_.clear();
            started_ = true;
        }
        const size_t at = out.size();
        out.resize(at + in.size());
        salsa20_xor_at(out.data() + at, in.data(), in.size(), iv_, key_, counter_);
        counter_ += in.size();
        return true;
    }
    case cipher_kind::xchacha20_poly1305:
        break;
    }

    append(pending_, in);
    // Both lambdas are evaluated afresh at each use because pending_at_ moves as parts are
    // consumed.
    auto held = [&] { return pending_.size() - pending_at_; };
    auto front = [&] { return pending_.data() + pending_at_; };
    if (!started_) {
        if (held() < kAeadSaltSize) return true;
        subkey_ = derive_aead_subkey(key_, std::span<const uint8_t, 32>(front(), kAeadSaltSize));
        pending_at_ += kAeadSaltSize;
        started_ = true;
    }
    while (true) {
        // A set chunk_length_ means the length was opened earlier and its nonce is spent. Opening
        // it again while the payload is still arriving would fail under the advanced nonce.
        if (!chunk_length_) {
            if (held() < 2 + kAeadTagSize) break;
            uint8_t length[2];
            if (crypto_aead_xchacha20poly1305_ietf_decrypt(length, nullptr, nullptr, front(), 2 + kAeadTagSize,
                                                           nullptr, 0, nonce_.data(), subkey_.data()) != 0)
                return false;
            sodium_increment(nonce_.data(), nonce_.size());
            // The top two bits are dropped: 0xC001 reads as 1, and 0x4000 reads as 0, which is
            // refused below.
            const size_t n = ((length[0] << 8) | length[1]) & kAeadMaxChunk;
            if (n == 0) return false;
            chunk_length_ = n;
            pending_at_ += 2 + kAeadTagSize;
        }
        const size_t n = *chunk_length_;
        if (held() < n + kAeadTagSize) break;
        const size_t at = out.size();
        out.resize(at + n);
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data() + at, nullptr, nullptr, front(), n + kAeadTagSize,
                                                       nullptr, 0, nonce_.data(), subkey_.data()) != 0) {
            // Takes back the space for the failed chunk, so that no unauthenticated bytes reach
            // the caller.
            out.resize(at);
            return false;
        }
        sodium_increment(nonce_.data(), nonce_.size());
        pending_at_ += n + kAeadTagSize;
        chunk_length_.reset();
    }
    // Keep the unread tail at the front so the buffer stays small.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pending_at_));
    // The offset counted from the old front, so it has to be reset together with the erase.
    pending_at_ = 0;
    return true;
}

void seal_datagram(cipher_kind kind, const cipher_key& key, std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
    ensure_sodium();
    uint8_t iv_or_salt[kAeadSaltSize];
    switch (kind) {
    case cipher_kind::none:
        append(out, plain);
        return;
    case cipher_kind::salsa20: {
        randombytes_buf(iv_or_salt, kStreamIvSize);
        append(out, std::span(iv_or_salt, kStreamIvSize));
        const size_t at = out.size();
        out.resize(at + plain.size());
        salsa20_xor_at(out.data() + at, plain.data(), plain.size(), iv_or_salt, key, 0);
        return;
    }
    case cipher_kind::xchacha20_poly1305: {
        randombytes_buf(iv_or_salt, kAeadSaltSize);
        append(out, std::span(iv_or_salt, kAeadSaltSize));
        cipher_key subkey = derive_aead_subkey(key, std::span<const uint8_t, 32>(iv_or_salt, kAeadSaltSize));
        // A constant nonce is enough because each datagram has a subkey of its own, derived from a
        // fresh random salt.
        const uint8_t zero_nonce[24] = {};
        const size_t at = out.size();
        out.resize(at + plain.size() + kAeadTagSize);
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + at, nullptr, plain.data(), plain.size(), nullptr, 0,
                                                   nullptr, zero_nonce, subkey.data());
        sodium_memzero(subkey.data(), subkey.size());
        return;
    }
    }
}

bool open_datagram(cipher_kind kind, const cipher_key& key, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    switch (kind) {
    case cipher_kind::none:
        append(out, in);
        return true;
    case cipher_kind::salsa20: {
        // An IV without payload is refused, so 9 bytes is the shortest salsa20 datagram. Nothing
        // in this format reveals a changed byte; only the length is checked.
        if (in.size() <= kStreamIvSize) return false;
        const size_t at = out.size();
        out.resize(at + in.size() - kStreamIvSize);
        salsa20_xor_at(out.data() + at, in.data() + kStreamIvSize, in.size() - kStreamIvSize, in.data(), key, 0);
        return true;
    }
    case cipher_kind::xchacha20_poly1305: {
        // Salt and tag alone make 48 bytes and are refused; 49 bytes carry one byte of plaintext.
        if (in.size() <= kAeadSaltSize + kAeadTagSize) return false;
        cipher_key subkey = derive_aead_subkey(key, std::span<const uint8_t, 32>(in.data(), kAeadSaltSize));
        const uint8_t zero_nonce[24] = {};
        const size_t at = out.size(), n = in.size() - kAeadSaltSize - kAeadTagSize;
        out.resize(at + n);
        const bool ok = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data() + at, nullptr, nullptr,
                                                                  in.data() + kAeadSaltSize, n + kAeadTagSize, nullptr,
                                                                  0, zero_nonce, subkey.data()) == 0;
        // Wiped before the result is looked at, so that success and failure both clear it.
        sodium_memzero(subkey.data(), subkey.size());
        if (!ok) out.resize(at);
        return ok;
    }
    }
    return false;
}
