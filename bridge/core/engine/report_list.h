// The list of connections already reported, newest first, at most 100 kept
// (under the connection lock), so the same connection is reported once.
#pragma once

#include <cstdint>
#include <memory>

#include "base/net_types.h"

namespace vqb {

// What makes two reports the same connection.
struct report_key {
    uint32_t process_id = 0;
    ip_family family = ip_family::v4;
    ip_address destination{};  // the whole address; IPv4 in the first 4 bytes, the rest 0
    uint16_t port = 0;
    int32_t verdict = 0;
    bool operator==(const report_key&) const = default;
};

struct report_entry {
    report_key key;
    std::unique_ptr<report_entry> next;
};

inline constexpr size_t report_list_limit = 100;

// Whether the list holds an entry with the same key.
bool report_seen(const report_key& key);
// Adds an entry at the head; a full list first loses its oldest, so it never
// holds more than the limit. Without memory nothing is stored.
void report_remember(const report_key& key);

void report_list_clear();
// The host's explicit clear: empties the list and says so in the log.
void clear_connection_logs();
// Cuts the list after its first `keep` entries.
void report_list_trim(size_t keep);

}  // namespace vqb
