// A worker thread that can be waited for with a time limit and then let go,
// as the stop and failed-start paths need. Every worker of every run is
// counted until its body returns, so a new run never begins beside a worker of
// an earlier one. On Windows each worker holds a reference to the module that
// holds its code and leaves through FreeLibraryAndExitThread, so the library is
// never unmapped under a running worker.
#pragma once

#include <chrono>
#include <memory>

namespace vqb {

class worker_thread {
public:
    worker_thread();
    worker_thread(const worker_thread&) = delete;
    worker_thread& operator=(const worker_thread&) = delete;
    ~worker_thread();  // lets a still attached thread go

    // False when the thread cannot be created.
    bool start(void (*body)());
    // Waits up to `limit` for the body to return, then releases the thread:
    // joined when `join` is set and it returned, else left to end by itself.
    void wait_and_release(std::chrono::milliseconds limit, bool join = true);

    struct native;  // the platform's thread (worker_thread_posix.cpp, _windows.cpp)
    struct native_deleter {
        void operator()(native* thread) const;
    };
    using native_ptr = std::unique_ptr<native, native_deleter>;
    struct completion;

private:
    std::shared_ptr<completion> done_;
    native_ptr thread_;
};

// Waits up to `limit` until no worker body of any run is still running; false
// when one still is.
bool wait_until_no_live_workers(std::chrono::milliseconds limit);

// The platform part: starts `run` on a new thread (nullptr when it cannot),
// joins or lets go of it.
worker_thread::native_ptr launch_native_thread(void (*run)(void*), void* context);
void join_native_thread(worker_thread::native& thread);
void detach_native_thread(worker_thread::native& thread);

}  // namespace vqb
