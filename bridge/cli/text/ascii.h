// ASCII helpers for option texts.
#pragma once

#include <string_view>

namespace vqcli {

// Bytes outside A to Z come back unchanged, whatever the locale.
constexpr char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // Settles unequal lengths first, so the loop may index both texts by one length. "TCP" equals
    // "tcp" but not "tcp ".
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

}  // namespace vqcli
