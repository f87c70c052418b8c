#include "name_resolver.h"

#include <netdb.h>

#include <cstring>
#include <thread>

name_resolver::name_resolver(struct ev_loop* loop, callback done) : loop_(loop), done_(std::move(done)) {
    ev_async_init(&async_, on_async);
    async_.data = this;
    ev_async_start(loop_, &async_);
}

name_resolver::~name_resolver() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
    ev_async_stop(loop_, &async_);
}

void name_resolver::lookup(uint64_t id, std::string name, uint16_t port) {
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    std::thread([this, id, name = std::move(name), port] {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        std::optional<sockaddr_storage> address;
        if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) == 0 && found) {
            sockaddr_storage storage{};
            std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
            address = storage;
        }
        if (found) freeaddrinfo(found);
        // Nothing of this object is touched once the lock is released.
        std::lock_guard lock(mutex_);
        results_.emplace_back(id, address);
        ev_async_send(loop_, &async_);
        --running_;
        idle_.notify_all();
    }).detach();
}

void name_resolver::on_async(struct ev_loop*, ev_async* watcher, int) {
    auto* self = static_cast<name_resolver*>(watcher->data);
    std::vector<std::pair<uint64_t, std::optional<sockaddr_storage>>> results;
    {
        std::lock_guard lock(self->mutex_);
        results.swap(self->results_);
    }
    for (auto& [id, address] : results) self->done_(id, address);
}
