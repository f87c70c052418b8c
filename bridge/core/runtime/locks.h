// The library's shared locks. Order: the rules lock before the connection
// lock; the process-name cache keeps a lock of its own that is never held
// together with another. The DNS stream lock before the DNS cache lock; the
// connection lock may be held around a DNS reverse lookup, never the reverse.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace vqb {

// Rule list, proxy-config table, the DNS-over-HTTPS address list and the
// settings' process lists.
std::shared_mutex& rules_lock();
// Connection table, report list and PID cache.
std::shared_mutex& connection_lock();
// DNS host cache and both reverse tables (always exclusive).
std::mutex& dns_cache_lock();
// DNS pending queries and TCP streams.
std::mutex& dns_stream_lock();

}  // namespace vqb
