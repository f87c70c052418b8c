// ASCII character helpers shared by velbo's text parsers (names, hex, headers).
#pragma once

#include <string_view>

// 0 to 9 for "0" to "9", 10 to 15 for "a" to "f" and "A" to "F", else -1.
constexpr int hex_digit_value(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// "A" to "Z" folded to lower case; every other byte unchanged (no locale).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A destination name velbo passes on: 1 to 255 bytes of letters, digits, "-",
// ".", "_" and ":" (an IPv6 literal given as a name). A NUL or any other byte
// would let the routing decision and the connection read different names.
constexpr bool is_host_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}
