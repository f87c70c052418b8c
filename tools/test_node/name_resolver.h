// Name lookups off the event loop: each runs getaddrinfo on a thread of its
// own and reports back on the loop through an async watcher.
#pragma once

#include <ev.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class name_resolver {
public:
    // `done` runs on the loop with the id given to lookup() and the first
    // address found (nullopt when there is none).
    using callback = std::function<void(uint64_t id, std::optional<sockaddr_storage> address)>;
    name_resolver(struct ev_loop* loop, callback done);
    ~name_resolver();  // waits for lookups still running
    name_resolver(const name_resolver&) = delete;
    name_resolver& operator=(const name_resolver&) = delete;

    void lookup(uint64_t id, std::string name, uint16_t port);

private:
    static void on_async(struct ev_loop* loop, ev_async* watcher, int events);

    struct ev_loop* loop_;
    callback done_;
    ev_async async_;
    std::mutex mutex_;
    std::vector<std::pair<uint64_t, std::optional<sockaddr_storage>>> results_;
    std::condition_variable idle_;
    int running_ = 0;  // lookups not finished yet
};
