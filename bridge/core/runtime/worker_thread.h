// A worker thread that can be waited for with a time limit and then let go,
// as the stop and failed-start paths need.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

namespace vqb {

class worker_thread {
public:
    worker_thread() = default;
    worker_thread(const worker_thread&) = delete;
    worker_thread& operator=(const worker_thread&) = delete;
    ~worker_thread();  // lets a still attached thread go

    // False when the thread cannot be created.
    bool start(void (*body)());
    // Waits up to `limit` for the body to return, then releases the thread:
    // joined when `join` is set and it returned, else left to end by itself.
    void wait_and_release(std::chrono::milliseconds limit, bool join = true);

private:
    struct completion;
    std::shared_ptr<completion> done_;
    std::thread thread_;
};

}  // namespace vqb
