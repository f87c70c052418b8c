#include "shell/single_instance.h"

#include <cstdio>

namespace qmvacc {
namespace {

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                // Without the cast, bytes from 0x80 up would be negative where char is signed and
                // would be escaped as control characters, breaking UTF-8 text.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[7];
                    std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
                    out += escape;
                } else {
                    out += c;  // the solidus, DEL and every non-ASCII byte as they are
                }
        }
    }
    return out + "\"";
}

void append_code_escape(std::string& out, unsigned code) {
    char escape[12];
    std::snprintf(escape, sizeof(escape), "\\u{%x}", code);
    out += escape;
}

std::string list_item(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    append_code_escape(out, c);
                } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
                    // U+0080 to U+009F, the second block of control characters.
                    append_code_escape(out, static_cast<unsigned char>(text[++i]));
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

bool serialize_single_instance_payload(const SingleInstancePayload& payload, byte_output& out) {
    if (!out.append("{\"args\":[")) return false;
    for (std::size_t i = 0; i < payload.args.size(); ++i) {
        if (i > 0 && !out.append(",")) return false;
        if (!out.append(json_string(payload.args[i]))) return false;
    }
    // The && chain keeps the order and skips the remaining appends once one fails.
    return out.append("],\"cwd\":") && out.append(json_string(payload.cwd)) && out.append("}");
}

std::string second_instance_line(std::string_view package_name, std::span<const std::string> args,
                                 std::string_view cwd) {
    std::string line(package_name);
    line += ", [";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line += ", ";
        line += list_item(args[i]);
    }
    line += "], ";
    line += cwd;
    return line;
}

}  // namespace qmvacc
