// The list of connections already reported, newest first, at most 100 kept
// (under the connection lock), so the same connection is reported once.
#pragma once

#include <cstdint>
#include <memory>

namespace vqb {

struct report_entry {
    uint32_t process_id = 0;
    uint32_t destination_v4 = 0;  // network order; 0 for IPv6 destinations
    uint16_t port = 0;
    int32_t verdict = 0;
    std::unique_ptr<report_entry> next;
};

inline constexpr size_t report_list_limit = 100;

// Whether the list holds an entry equal in all four values.
bool report_seen(uint32_t process_id, uint32_t destination_v4, uint16_t port, int32_t verdict);
// Adds an entry at the head; a full list first loses its oldest, so it never
// holds more than the limit. Without memory nothing is stored.
void report_remember(uint32_t process_id, uint32_t destination_v4, uint16_t port, int32_t verdict);

void report_list_clear();
// The host's explicit clear: empties the list and says so in the log.
void clear_connection_logs();
// Cuts the list after its first `keep` entries.
void report_list_trim(size_t keep);

}  // namespace vqb
