// The pattern language of rules and settings: program lists, address and port
// lists. Lists are plain texts; a missing, empty or "*" list matches all.
#pragma once

#include <cstdint>
#include <string_view>

namespace vqb {

// The file name of a program path: what follows its last "\" or "/".
std::string_view path_file_name(std::string_view path);

// "*" matches any run of characters; everything else matches itself, ASCII
// case ignored.
bool glob_match(std::string_view pattern, std::string_view text);

// Program list (items separated by "," or ";", trimmed, optionally quoted):
// items with a folder separator are compared with the full path, others with
// its file name; items with "*" as globs, others case-insensitively.
bool match_process_list(const char* list, std::string_view program_path);

bool match_ipv4_pattern(std::string_view item, uint32_t address);  // address in network order
bool match_ipv6_pattern(std::string_view item, const uint8_t address[16]);
bool match_port_pattern(std::string_view item, uint16_t port);

// Four decimal numbers separated by dots, each at most 255; network order.
bool parse_dotted_ipv4(std::string_view text, uint32_t& address);

// True when the list matches everything, or `matcher` accepts one of its items.
// Items run between separator characters; leading and trailing blanks are
// dropped and an item is cut to 511 characters.
template <typename Matcher>
bool for_each_list_item(const char* list, std::string_view separators, Matcher&& matcher) {
    if (list == nullptr || list[0] == '\0' || std::string_view(list) == "*") return true;
    const std::string_view text(list);
    const auto is_separator = [&](char c) { return separators.find(c) != std::string_view::npos; };
    const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t pos = 0;
    for (;;) {
        while (pos < text.size() && (is_separator(text[pos]) || is_blank(text[pos]))) ++pos;
        if (pos == text.size()) return false;
        size_t end = pos;
        while (end < text.size() && !is_separator(text[end])) ++end;
        std::string_view item = text.substr(pos, end - pos).substr(0, 511);
        while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
        if (matcher(item)) return true;
        pos = end;
    }
}

}  // namespace vqb
