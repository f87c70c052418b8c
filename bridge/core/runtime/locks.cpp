#include "runtime/locks.h"

#include "base/no_destructor.h"

namespace vqb {

std::shared_mutex& rules_lock() {
    static no_destructor<std::shared_mutex> lock;
    return *lock;
}

std::shared_mutex& connection_lock() {
    static no_destructor<std::shared_mutex> lock;
    return *lock;
}

std::mutex& dns_cache_lock() {
    static no_destructor<std::mutex> lock;
    return *lock;
}

std::mutex& dns_stream_lock() {
    static no_destructor<std::mutex> lock;
    return *lock;
}

}  // namespace vqb
