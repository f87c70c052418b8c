// The library's shared locks. Order: the rules lock before the connection
// lock; the process-name cache keeps a lock of its own that is never held
// together with another.
#pragma once

#include <shared_mutex>

namespace vqb {

// Rule list, proxy-config table, the DNS-over-HTTPS address list and the
// settings' process lists.
std::shared_mutex& rules_lock();
// Connection table, report list and PID cache.
std::shared_mutex& connection_lock();

}  // namespace vqb
