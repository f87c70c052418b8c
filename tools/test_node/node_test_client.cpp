/*
 * Plays the client end of the node protocol. The free functions build the request block, the HTTP
 * opening and the TLS-like opening as plain byte vectors, and node_test_client adds the state of
 * one connection. Outgoing bytes are encrypted and then framed, while incoming bytes lose the
 * framing first and are decrypted last. The two directions keep separate state, so one object
 * belongs to one connection and its calls must follow the order of the bytes on the wire.
 */
#include "node_test_client.h"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "byte_vectors.h"
#include "socks5_client.h"

namespace {

// Big-endian, and only the low 16 bits survive: 327 becomes 0x01 0x47.
void put16(bytes& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

constexpr size_t kTlsAnswerPrefix = 107;  // ServerHello 96 + ChangeCipherSpec 6 + handshake header 5

}  // namespace

bytes node_request_bytes(const std::string& user, const std::string& password, const std::string& host,
                         uint16_t port) {
    // The second byte counts the whole block, its four framing bytes included: user "base$curl"
    // and password "pw" give 9 + 2 + 4 = 15. Since it is one byte, user and password together may
    // hold at most 251 characters.
    bytes out{0xFF, static_cast<uint8_t>(user.size() + password.size() + 4), static_cast<uint8_t>(user.size())};
    append(out, user);
    out.push_back(static_cast<uint8_t>(password.size()));
    append(out, password);
    append(out, socks5::address_bytes(host, port));  // the same address form as SOCKS5's
    return out;
}

// content_length covers just the bytes sent along with this header. Later writes follow bare and
// are not counted.
std::string http_opening(const std::string& obfs_host, uint16_t node_port, size_t content_length) {
    const std::string host = node_port == 80 ? obfs_host : obfs_host + ":" + std::to_string(node_port);
    return "POST / HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: curl/7.42.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: " +
           std::to_string(content_length) + "\r\n\r\n";
}

bytes tls_client_hello(std::span<const uint8_t> first, const std::string& obfs_host) {
    // 217 is the fixed part: 138 bytes up to and including the extensions length, then 79 of
    // extension framing and tail. With n = 100 and h = 15 the total is 332, the record length 327,
    // the handshake length 323 and the extensions length 194.
    const size_t n = first.size(), h = obfs_host.size(), total = 217 + n + h;
    bytes out{0x16, 0x03, 0x01};
    put16(out, total - 5);
    out.insert(out.end(), {0x01, 0x00});
    put16(out, total - 9);
    out.insert(out.end(), {0x03, 0x03});
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    out.insert(out.end(), {uint8_t(now >> 24), uint8_t(now >> 16), uint8_t(now >> 8), uint8_t(now)});
    out.insert(out.end(), 28, 0xA5);  // random
    out.push_back(0x20);
    for (uint8_t i = 0; i < 32; ++i) out.push_back(i);  // session id
    static const uint8_t kSuites[] = {0x00, 0x38, 0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc,
                                      0xaa, 0xc0, 0x2b, 0xc0, 0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b,
                                      0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67, 0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0,
                                      0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d, 0x00, 0x3c,
                                      0x00, 0x35, 0x00, 0x2f, 0x00, 0xff, 0x01, 0x00};
    append(out, kSuites);
    // Counts what follows this field: 4 + n for the ticket, 9 + h for the host name and 66 for the
    // tail.
    put16(out, n + h + 79);
    out.insert(out.end(), {0x00, 0x23});
    put16(out, n);
    append(out, first);
    out.insert(out.end(), {0x00, 0x00});
    // The three lengths are nested: h + 5 holds the list length, type, name length and name; h + 3
    // leaves out the list length itself; h is the name alone.
    put16(out, h + 5);
    put16(out, h + 3);
    out.push_back(0x00);
    put16(out, h);
    append(out, obfs_host);
    static const uint8_t kTail[66] = {
        0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02, 0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00,
        0x17, 0x00, 0x19, 0x00, 0x18, 0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03,
        0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03,
        0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03, 0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};
    append(out, kTail);
    return out;
}

// key_ is declared before the encoder and decoder in the class, so it is ready when they are built
// from it. Moving it below them would hand them an unset key.
node_test_client::node_test_client(const client_settings& settings)
    : settings_(settings),
      key_(derive_key_from_password(settings.key)),
      encoder_(settings.cipher, key_),
      decoder_(settings.cipher, key_) {}

bytes node_test_client::wrap(std::span<const uint8_t> plain) {
    bytes cipher_text;
    encoder_.encrypt(plain, cipher_text);
    const bool first = !sent_;
    sent_ = true;
    switch (settings_.obfs) {
    case obfs_kind::none: return cipher_text;
    case obfs_kind::http: {
        if (!first) return cipher_text;
        bytes out;
        append(out, http_opening(settings_.obfs_host, settings_.node_port, cipher_text.size()));
        append(out, cipher_text);
        return out;
    }
    case obfs_kind::tls: {
        if (first) return tls_client_hello(cipher_text, settings_.obfs_host);
        // Each later call makes one record, whose 16-bit length limits the ciphertext of a call to
        // 65535 bytes.
        bytes out{0x17, 0x03, 0x03};
        put16(out, cipher_text.size());
        append(out, cipher_text);
        return out;
    }
    }
    return {};
}

bool node_test_client::unwrap(std::span<const uint8_t> in, bytes& plain) {
    bytes cipher_text;
    switch (settings_.obfs) {
    case obfs_kind::none: append(cipher_text, in); break;
    case obfs_kind::http:
        if (answered_) {
            append(cipher_text, in);
            break;
        }
        append(answer_, in);
        {
            const std::string_view text(reinterpret_cast<const char*>(answer_.data()), answer_.size());
            const size_t end = text.find("\r\n\r\n");
            // An unfinished header is not an error until 4096 bytes have gathered; until then the
            // result is true with nothing added to plain.
            if (end == std::string_view::npos) return answer_.size() < 4096;
            if (text.substr(0, 34) != "HTTP/1.1 101 Switching Protocols\r\n") return false;
            // Whatever follows the blank line is already ciphertext. It is copied out before
            // answer_ is cleared, because text and the iterators point into answer_.
            cipher_text.assign(answer_.begin() + static_cast<ptrdiff_t>(end + 4), answer_.end());
        }
        answer_ = {};
        answered_ = true;
        break;
    case obfs_kind::tls: {
        std::span<const uint8_t> rest = in;
        if (!answered_) {
            append(answer_, in);
            // Too short to judge: the bytes stay in answer_ and the next call continues from them.
            if (answer_.size() < kTlsAnswerPrefix) return true;
            static const uint8_t kHello[] = {0x16, 0x03, 0x03, 0x00, 0x5b, 0x02};
            static const uint8_t kMiddle[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03};
            if (!std::equal(std::begin(kHello), std::end(kHello), answer_.begin()) ||
                !std::equal(std::begin(kMiddle), std::end(kMiddle), answer_.begin() + 96))
                return false;
            // Bytes 105 and 106 end the prefix and give the length of the handshake record that
            // carries the first ciphertext.
            first_left_ = static_cast<size_t>(answer_[105] << 8 | answer_[106]);
            answered_ = true;
            const bytes held(answer_.begin() + kTlsAnswerPrefix, answer_.end());
            // rest is read after this block ends, so it must view the member and not the local
            // copy.
            answer_ = held;
            rest = answer_;
        }
        // The handshake record may be spread over several calls. With 500 bytes left and 300 at
        // hand, 300 are taken and 200 stay due; only bytes beyond it go to the record reader.
        const size_t first = std::min(first_left_, rest.size());
        append(cipher_text, rest.first(first));
        first_left_ -= first;
        if (!records_.read(rest.subspan(first), cipher_text)) return false;
        break;
    }
    }
    return decoder_.decrypt(cipher_text, plain);
}
