#include "event_line.h"

#include "text.h"

std::optional<std::string> event_line::get(std::string_view key) const {
    for (const auto& [k, v] : fields)
        if (k == key) return v;
    return std::nullopt;
}

std::string event_line::format() const {
    std::string line = event;
    for (const auto& [k, v] : fields) line += ' ' + k + '=' + percent_encode(v);
    return line;
}

void print_event(FILE* to, const event_line& line) {
    const std::string text = line.format() + "\n";
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

std::string percent_encode(std::string_view bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c > 0x20 && c < 0x7F && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

std::optional<event_line> parse_event_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    event_line parsed;
    size_t at = 0;
    while (at <= line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view word = line.substr(at, end - at);
        at = end + 1;
        if (parsed.event.empty()) {
            if (word.empty()) return std::nullopt;
            parsed.event = std::string(word);
            continue;
        }
        const size_t eq = word.find('=');
        if (eq == std::string_view::npos || eq == 0) return std::nullopt;
        auto value = percent_decode(word.substr(eq + 1));
        if (!value) return std::nullopt;
        parsed.fields.emplace_back(std::string(word.substr(0, eq)), std::move(*value));
    }
    return parsed;
}

std::vector<event_line> event_lines(std::string_view text, std::string_view event) {
    std::vector<event_line> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) break;  // a line still being written
        auto parsed = parse_event_line(text.substr(0, end));
        if (parsed && parsed->event == event) lines.push_back(std::move(*parsed));
        text.remove_prefix(end + 1);
    }
    return lines;
}
