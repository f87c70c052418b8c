/*
 * Builds SOCKS5 messages as byte vectors, drives a whole client opening over a caller's stream,
 * and plays raw byte scripts for conversations the opening cannot express. The opening builds all
 * its messages first, then either sends them in one go or sends each after the reply it depends
 * on; both ways share the same reply checks. Replies are read with exact lengths, so bytes that
 * follow the final reply stay in the stream for the caller. Failures come back as a text or an
 * empty optional, and the stream is left open at the point reached.
 */
#include "socks5_client.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "byte_vectors.h"
#include "text.h"

namespace socks5 {

namespace {

// Sends the message in slices of piece_size, the last one possibly shorter. The callback runs
// before every slice but the first, so never after the last: 10 bytes with piece_size 4 go out as
// 4, 4 and 2 with two callbacks. Every write gets the full deadline value.
bool write_in_pieces(tcp_stream& stream, std::span<const uint8_t> message, const connect_options& options,
                     milliseconds deadline) {
    if (options.piece_size == 0) return stream.write_all(message, deadline);
    for (size_t at = 0; at < message.size(); at += options.piece_size) {
        if (at > 0 && options.after_piece && !options.after_piece(stream)) return false;
        if (!stream.write_all(message.subspan(at, std::min(options.piece_size, message.size() - at)), deadline))
            return false;
    }
    return true;
}

}  // namespace

bytes from_text(std::string_view text) { return bytes(text.begin(), text.end()); }

// The method count travels in one byte, so a caller may offer at most 255 methods.
bytes greeting(std::span<const uint8_t> methods) {
    bytes out(2 + methods.size());
    out[0] = 0x05;
    out[1] = static_cast<uint8_t>(methods.size());
    std::copy(methods.begin(), methods.end(), out.begin() + 2);
    return out;
}

// Version 01 belongs to the sub-negotiation, not to SOCKS itself. Each length is a single byte, so
// both strings must stay within 255 bytes. "user" and "secret" give 1 + 1 + 4 + 1 + 6 = 13 bytes.
bytes user_password_request(std::string_view user, std::string_view password) {
    bytes out{0x01, static_cast<uint8_t>(user.size())};
    append(out, from_text(user));
    out.push_back(static_cast<uint8_t>(password.size()));
    append(out, from_text(password));
    return out;
}

bytes connect_request(std::string_view host, uint16_t port, uint8_t command) {
    bytes out{0x05, command, 0x00};
    append(out, address_bytes(host, port));
    return out;
}

bytes address_bytes(std::string_view host, uint16_t port) {
    bytes out;
    uint8_t address[16];
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(host);
    if (inet_pton(AF_INET, text.c_str(), address) == 1) {
        out.push_back(1);
        append(out, std::span(address, 4));
    } else if (inet_pton(AF_INET6, text.c_str(), address) == 1) {
        out.push_back(4);
        append(out, std::span(address, 16));
    } else {
        // Whatever is no address literal is sent as a name, without a lookup here, so resolving it
        // is left to the proxy.
        out.push_back(3);
        out.push_back(static_cast<uint8_t>(host.size()));
        append(out, from_text(host));
    }
    // The port goes high byte first: 8080 becomes 1f 90.
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
    return out;
}

std::optional<reply> read_reply(tcp_stream& stream, milliseconds deadline) {
    // The first four bytes include the address type, which decides how much is still to come. The
    // third byte, the reserved one, is not checked.
    const auto head = stream.read_exact(4, deadline);
    if (!head || (*head)[0] != 0x05) return std::nullopt;
    reply r;
    r.code = (*head)[1];
    r.address_type = (*head)[3];
    size_t length;
    switch (r.address_type) {
    case 1: length = 4; break;
    case 4: length = 16; break;
    case 3: {
        const auto n = stream.read_exact(1, deadline);
        if (!n) return std::nullopt;
        length = (*n)[0];
        break;
    }
    default: return std::nullopt;
    }
    // Address and port are read together. A name of length 0 is accepted and leaves the address
    // empty with just the two port bytes to read.
    const auto rest = stream.read_exact(length + 2, deadline);
    if (!rest) return std::nullopt;
    r.address.assign(rest->begin(), rest->end() - 2);
    r.port = static_cast<uint16_t>((*rest)[length] << 8 | (*rest)[length + 1]);
    return r;
}

connect_result connect(tcp_stream& stream, std::string_view host, uint16_t port, const connect_options& options,
                       milliseconds deadline) {
    connect_result result;
    const uint8_t method = options.credentials ? 0x02 : 0x00;
    const bytes hello = greeting(std::span(&method, 1));
    const bytes auth = options.credentials
                           ? user_password_request(options.credentials->first, options.credentials->second)
                           : bytes{};
    const bytes request = connect_request(host, port, options.command);
    // Returns a copy of the result as filled so far, so a final_reply stored earlier survives the
    // failure.
    auto fail = [&](std::string what) {
        result.error = std::move(what);
        return result;
    };

    // The pieces setting applies here too, cutting the joined bytes without regard to where one
    // message ends and the next begins.
    if (options.pipeline_all) {
        bytes all = hello;
        append(all, auth);
        append(all, request);
        append(all, options.data);
        if (!write_in_pieces(stream, all, options, deadline)) return fail("writing the opening failed");
    } else if (!write_in_pieces(stream, hello, options, deadline)) {
        return fail("writing the greeting failed");
    }
    const auto choice = stream.read_exact(2, deadline);
    if (!choice) return fail("no method reply");
    // Just one method is offered, so any other choice is a failure, including ff for no acceptable
    // method.
    if ((*choice)[0] != 0x05 || (*choice)[1] != method) return fail("method reply " + to_hex(*choice, ' '));
    if (options.credentials) {
        if (!options.pipeline_all && !write_in_pieces(stream, auth, options, deadline))
            return fail("writing the sub-negotiation failed");
        const auto status = stream.read_exact(2, deadline);
        if (!status) return fail("no sub-negotiation reply");
        if ((*status)[0] != 0x01 || (*status)[1] != 0x00) return fail("sub-negotiation reply " + to_hex(*status, ' '));
    }
    if (!options.pipeline_all) {
        if (!write_in_pieces(stream, request, options, deadline)) return fail("writing the request failed");
        // The data skips the piece splitting and goes out in one write, before the reply is read.
        if (!options.data.empty() && !stream.write_all(options.data, deadline))
            return fail("writing the pipelined data failed");
    }
    const auto r = read_reply(stream, deadline);
    if (!r) return fail("no request reply");
    // Stored before the code is checked, so a caller can inspect the reply of a refused request as
    // well.
    result.final_reply = *r;
    if (r->code != 0) return fail("request refused with code " + std::to_string(r->code));
    result.ok = true;
    return result;
}

// The error pointer is written through on failure, so it must not be null. Steps are numbered from
// 1 in the message.
bool run_script(tcp_stream& stream, std::span<const step> steps, milliseconds per_step, std::string* error) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const step& s = steps[i];
        const std::string where = "step " + std::to_string(i + 1) + ": ";
        switch (s.what) {
        case step::kind::send:
            if (!stream.write_all(s.data, per_step)) return *error = where + "send failed", false;
            break;
        case step::kind::expect: {
            bytes got;
            while (got.size() < s.data.size()) {
                // Asks for no more than is still missing, so bytes beyond the expected ones stay
                // for the next step. An early end leaves got short, and the comparison below
                // reports what did arrive.
                const auto more = stream.read_some(s.data.size() - got.size(), per_step);
                if (!more || more->empty()) break;
                append(got, *more);
            }
            if (got != s.data) return *error = where + "expected " + to_hex(s.data, ' ') + ", got " + to_hex(got, ' '), false;
            break;
        }
        case step::kind::shut_write: stream.shutdown_write(); break;
        case step::kind::expect_close: {
            const auto more = stream.read_some(4096, per_step);
            if (!more) return *error = where + "no close before the deadline (or a read error)", false;
            // An empty read is the close; a missing value is a timeout or an error, handled above.
            if (!more->empty()) return *error = where + "expected the close, got " + to_hex(*more, ' '), false;
            break;
        }
        }
    }
    return true;
}

}  // namespace socks5
