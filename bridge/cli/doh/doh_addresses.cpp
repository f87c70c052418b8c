/*
 * Filters the reported addresses and joins the kept ones into text for two readers with different
 * limits. Both joins build on one helper that either adds a whole address or leaves the text as it
 * was, so no address is cut short.
 */
#include "doh_addresses.h"

#include <algorithm>

#include "text/ascii.h"

namespace vqcli {

namespace {

bool looks_like_ip_address(std::string_view text) {
    // Only the shape is tested: 1.1.1 has two dots and fails, while any text with a colon passes.
    return text.find(':') != std::string_view::npos || std::count(text.begin(), text.end(), '.') == 3;
}

bool append_within(std::string& joined, std::string_view separator, std::string_view address, size_t limit) {
    const size_t added = (joined.empty() ? 0 : separator.size()) + address.size();
    if (joined.size() + added > limit) return false;
    if (!joined.empty()) joined += separator;
    joined += address;
    return true;
}

}  // namespace

std::vector<std::string> keep_doh_addresses(std::span<const std::string> reported) {
    std::vector<std::string> kept;
    for (const std::string& address : reported) {
        if (kept.size() == max_doh_addresses) break;
        if (address.empty() || address.size() > max_doh_address_length || !looks_like_ip_address(address)) continue;
        // The first spelling stays: 2001:db8::1 after 2001:DB8::1 adds nothing.
        const bool known = std::any_of(kept.begin(), kept.end(),
                                       [&](const std::string& k) { return equal_ignoring_case(k, address); });
        if (!known) kept.push_back(address);
    }
    return kept;
}

std::string join_for_library(std::span<const std::string> addresses) {
    std::string joined;
    // A full list of 64 addresses of 63 bytes needs 64 * 63 + 63 = 4095, well under the limit.
    for (const std::string& address : addresses)
        if (!append_within(joined, ";", address, 8191)) break;
    return joined;
}

std::string join_for_message(std::span<const std::string> addresses) {
    std::string joined;
    for (const std::string& address : addresses) append_within(joined, ", ", address, 4095);
    return joined;
}

}  // namespace vqcli
