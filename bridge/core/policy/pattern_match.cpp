#include "policy/pattern_match.h"

#include <cstring>

#include "base/platform.h"

namespace vqb {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the leading decimal digits (saturating), and how many there were.
struct leading_number {
    uint64_t value = 0;
    size_t digits = 0;
};

leading_number read_leading_number(std::string_view s) {
    leading_number n;
    while (n.digits < s.size() && is_digit(s[n.digits])) {
        if (n.value < (uint64_t{1} << 40)) n.value = n.value * 10 + static_cast<uint64_t>(s[n.digits] - '0');
        ++n.digits;
    }
    return n;
}

uint32_t octets_to_network(const uint8_t octets[4]) {
    uint32_t address;
    std::memcpy(&address, octets, 4);
    return address;
}

uint32_t network_to_number(uint32_t address) {
    uint8_t o[4];
    std::memcpy(o, &address, 4);
    return (uint32_t{o[0]} << 24) | (uint32_t{o[1]} << 16) | (uint32_t{o[2]} << 8) | o[3];
}

bool parse_ipv6_view(std::string_view text, uint8_t out[16]) {
    char copy[128];
    if (text.size() >= sizeof copy) return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return parse_ipv6_text(copy, out);
}

}  // namespace

std::string_view path_file_name(std::string_view path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool glob_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && lower_ascii(pattern[p]) == lower_ascii(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool match_process_list(const char* list, std::string_view program_path) {
    if (list == nullptr || list[0] == '\0' || std::string_view(list) == "*") return true;
    const std::string_view file_name = path_file_name(program_path);
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t cut = rest.find_first_of(",;");
        std::string_view item = trim_blanks(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (item.size() >= 2 && item.front() == '"') {
            item.remove_prefix(1);
            item = item.substr(0, item.find('"'));
        }
        if (item.empty()) continue;
        if (item == "*") return true;
        const std::string_view subject = item.find_first_of("\\/") != std::string_view::npos ? program_path : file_name;
        const bool hit = item.find('*') != std::string_view::npos ? glob_match(item, subject)
                                                                   : equal_ignoring_case(item, subject);
        if (hit) return true;
    }
    return false;
}

bool parse_dotted_ipv4(std::string_view text, uint32_t& address) {
    uint8_t octets[4];
    for (int i = 0; i < 4; ++i) {
        const leading_number n = read_leading_number(text);
        if (n.digits == 0 || n.digits > 3 || n.value > 255) return false;
        octets[i] = static_cast<uint8_t>(n.value);
        text.remove_prefix(n.digits);
        if (i < 3) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return false;
    address = octets_to_network(octets);
    return true;
}

bool match_ipv4_pattern(std::string_view item, uint32_t address) {
    if (item == "*") return true;
    const uint32_t value = network_to_number(address);
    if (const size_t dash = item.find('-'); dash != std::string_view::npos) {
        if (dash >= 64) return false;
        uint32_t first, last;
        if (!parse_dotted_ipv4(trim_blanks(item.substr(0, dash)), first) ||
            !parse_dotted_ipv4(trim_blanks(item.substr(dash + 1)), last))
            return false;
        return network_to_number(first) <= value && value <= network_to_number(last);
    }
    item = item.substr(0, 255);
    uint8_t octets[4];
    std::memcpy(octets, &address, 4);
    for (int i = 0; i < 4; ++i) {
        const size_t dot = item.find('.');
        if (i < 3 && dot == std::string_view::npos) return false;
        const std::string_view part = item.substr(0, dot).substr(0, 15);
        item = dot == std::string_view::npos ? std::string_view{} : item.substr(dot + 1);
        if (part == "*") continue;
        if (read_leading_number(part).value != octets[i]) return false;
    }
    return true;
}

bool match_ipv6_pattern(std::string_view item, const uint8_t address[16]) {
    if (item == "*") return true;
    if (item.find(':') == std::string_view::npos) return false;
    item = item.substr(0, 127);
    uint8_t first[16];
    if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
        const leading_number bits = read_leading_number(item.substr(slash + 1));
        if (bits.digits == 0 || bits.value > 128 || !parse_ipv6_view(item.substr(0, slash), first)) return false;
        const size_t whole = bits.value / 8, rest = bits.value % 8;
        if (std::memcmp(first, address, whole) != 0) return false;
        if (rest == 0) return true;
        const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
        return (first[whole] & mask) == (address[whole] & mask);
    }
    if (const size_t dash = item.find('-'); dash != std::string_view::npos) {
        uint8_t last[16];
        if (!parse_ipv6_view(trim_blanks(item.substr(0, dash)), first) ||
            !parse_ipv6_view(trim_blanks(item.substr(dash + 1)), last))
            return false;
        return std::memcmp(first, address, 16) <= 0 && std::memcmp(address, last, 16) <= 0;
    }
    return parse_ipv6_view(item, first) && std::memcmp(first, address, 16) == 0;
}

bool match_port_pattern(std::string_view item, uint16_t port) {
    if (item == "*") return true;
    if (const size_t dash = item.find('-'); dash != std::string_view::npos) {
        const leading_number low = read_leading_number(trim_blanks(item.substr(0, dash)));
        const leading_number high = read_leading_number(trim_blanks(item.substr(dash + 1)));
        return low.digits > 0 && high.digits > 0 && low.value <= port && port <= high.value;
    }
    const leading_number n = read_leading_number(item);
    return n.digits > 0 && n.value == port;
}

}  // namespace vqb
