/*
 * Turns a stack's error code into a failure kind and cause by searching the given table; the first
 * matching entry wins.
 */
#include "system/http_failure_table.h"

#include <algorithm>
#include <utility>

namespace sys {

http_failure describe_http_failure(std::span<const http_error_entry> table, long code, std::string message,
                                   bool head_received) {
    http_failure failure{http_failure_kind::request, std::move(message)};
    const auto entry = std::find_if(table.begin(), table.end(), [&](const http_error_entry& e) { return e.code == code; });
    if (entry != table.end()) {
        failure.kind = entry->kind;
        if (entry->cause) failure.cause = entry->cause;
    }
    // Comes after the lookup so that it also covers request kinds from the table; other kinds stay
    // unchanged.
    if (head_received && failure.kind == http_failure_kind::request) failure.kind = http_failure_kind::body;
    return failure;
}

}  // namespace sys
