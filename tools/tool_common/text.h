// ASCII text helpers of the test tools (HTTP header names, DNS names).
#pragma once

#include <string>
#include <string_view>

bool equals_ignoring_case(std::string_view a, std::string_view b);
std::string to_lower(std::string_view text);
// 0 to 15 for a hex digit of either case, else -1.
int hex_digit(char c);
