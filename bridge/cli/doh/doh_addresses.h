// The system's DNS-over-HTTPS server addresses as the library is given them:
// which reported addresses are kept, and the two joined forms.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vqcli {

inline constexpr size_t max_doh_addresses = 64;
inline constexpr size_t max_doh_address_length = 63;

// Keeps, in order, each reported address that looks like an IP address (a ":"
// or exactly three "."), is at most 63 bytes long and was not kept before
// (case ignored); at most 64 are kept. Empty values are skipped.
std::vector<std::string> keep_doh_addresses(std::span<const std::string> reported);

// Joined with ";" for the library, stopping before an address that would make
// the text longer than 8191 characters.
std::string join_for_library(std::span<const std::string> addresses);

// Joined with ", " for the message, leaving out each address that would make
// the text longer than 4095 characters.
std::string join_for_message(std::span<const std::string> addresses);

}  // namespace vqcli
