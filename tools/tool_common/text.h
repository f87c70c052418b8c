// ASCII text helpers of the test tools (HTTP header names, DNS names, hex).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

bool equals_ignoring_case(std::string_view a, std::string_view b);
std::string to_lower(std::string_view text);
// 0 to 15 for a hex digit of either case, else -1.
int hex_digit(char c);
// Lower-case hex of the bytes, with `separator` between bytes when it is not NUL.
std::string to_hex(std::span<const uint8_t> data, char separator = '\0');
// The bytes a hex text spells; white space may group the digits. Throws
// std::invalid_argument on any other character or an odd number of digits.
std::vector<uint8_t> from_hex(std::string_view text);
