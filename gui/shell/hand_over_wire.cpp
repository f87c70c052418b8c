#include "shell/hand_over_wire.h"

namespace qmvacc {
namespace {

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool take_u32(std::string_view& in, std::uint32_t& value) {
    if (in.size() < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
}

bool take_text(std::string_view& in, std::string& text) {
    std::uint32_t size = 0;
    if (!take_u32(in, size) || size > in.size()) return false;
    text.assign(in.substr(0, size));
    in.remove_prefix(size);
    return true;
}

}  // namespace

std::string encode_hand_over(const SingleInstancePayload& message) {
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(message.args.size()));
    for (const std::string& arg : message.args) {
        put_u32(body, static_cast<std::uint32_t>(arg.size()));
        body += arg;
    }
    put_u32(body, static_cast<std::uint32_t>(message.cwd.size()));
    body += message.cwd;
    std::string framed;
    put_u32(framed, static_cast<std::uint32_t>(body.size()));
    return framed + body;
}

std::uint32_t hand_over_body_size(std::string_view size_bytes) {
    std::uint32_t size = 0;
    return take_u32(size_bytes, size) ? size : 0;
}

std::optional<SingleInstancePayload> decode_hand_over(std::string_view body) {
    SingleInstancePayload message;
    std::uint32_t count = 0;
    // Each argument takes at least its four length bytes.
    if (!take_u32(body, count) || count > body.size() / 4) return std::nullopt;
    message.args.resize(count);
    for (std::string& arg : message.args) {
        if (!take_text(body, arg)) return std::nullopt;
    }
    if (!take_text(body, message.cwd) || !body.empty()) return std::nullopt;
    return message;
}

}  // namespace qmvacc
