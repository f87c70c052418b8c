#include "runtime/worker_thread.h"

#include <condition_variable>
#include <mutex>

#include "base/no_destructor.h"

namespace vqb {

namespace {

struct live_workers {
    std::mutex mutex;
    std::condition_variable none_left;
    size_t count = 0;
};

live_workers& live() {
    static no_destructor<live_workers> instance;
    return *instance;
}

void worker_begins() {
    std::lock_guard lock(live().mutex);
    ++live().count;
}

void worker_ends() {
    live_workers& l = live();
    {
        std::lock_guard lock(l.mutex);
        --l.count;
    }
    l.none_left.notify_all();
}

}  // namespace

struct worker_thread::completion {
    void (*body)() = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    bool returned = false;
};

namespace {

// The thread's whole life inside the library; it owns one reference to the
// completion record, dropped before the platform part lets the thread leave.
void run_worker(void* context) {
    std::shared_ptr<worker_thread::completion>* owned = static_cast<std::shared_ptr<worker_thread::completion>*>(context);
    {
        const std::shared_ptr<worker_thread::completion> done = std::move(*owned);
        delete owned;
        done->body();
        {
            std::lock_guard lock(done->mutex);
            done->returned = true;
        }
        done->cv.notify_all();
    }
    worker_ends();
}

}  // namespace

worker_thread::worker_thread() = default;

worker_thread::~worker_thread() {
    if (thread_) detach_native_thread(*thread_);
}

bool worker_thread::start(void (*body)()) {
    auto done = std::make_shared<completion>();
    done->body = body;
    auto* context = new (std::nothrow) std::shared_ptr<completion>(done);
    if (context == nullptr) return false;
    worker_begins();
    thread_ = launch_native_thread(&run_worker, context);
    if (!thread_) {
        delete context;
        worker_ends();
        return false;
    }
    done_ = std::move(done);
    return true;
}

void worker_thread::wait_and_release(std::chrono::milliseconds limit, bool join) {
    if (!thread_) return;
    bool returned;
    {
        std::unique_lock lock(done_->mutex);
        returned = done_->cv.wait_for(lock, limit, [&] { return done_->returned; });
    }
    if (returned && join)
        join_native_thread(*thread_);
    else
        detach_native_thread(*thread_);
    thread_.reset();
    done_.reset();
}

bool wait_until_no_live_workers(std::chrono::milliseconds limit) {
    live_workers& l = live();
    std::unique_lock lock(l.mutex);
    return l.none_left.wait_for(lock, limit, [&] { return l.count == 0; });
}

}  // namespace vqb
