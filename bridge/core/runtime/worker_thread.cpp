#include "runtime/worker_thread.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

namespace vqb {

struct worker_thread::completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool returned = false;
};

worker_thread::~worker_thread() {
    if (thread_.joinable()) thread_.detach();
}

bool worker_thread::start(void (*body)()) {
    try {
        auto done = std::make_shared<completion>();
        thread_ = std::thread([body, done] {
            body();
            {
                std::lock_guard lock(done->mutex);
                done->returned = true;
            }
            done->cv.notify_all();
        });
        done_ = std::move(done);
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void worker_thread::wait_and_release(std::chrono::milliseconds limit, bool join) {
    if (!thread_.joinable()) return;
    bool returned;
    {
        std::unique_lock lock(done_->mutex);
        returned = done_->cv.wait_for(lock, limit, [&] { return done_->returned; });
    }
    if (returned && join)
        thread_.join();
    else
        thread_.detach();
    done_.reset();
}

}  // namespace vqb
