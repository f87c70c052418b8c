// POSIX: workers are std::threads; the unload hook joins them.
#include <system_error>
#include <thread>

#include "runtime/worker_thread.h"

namespace vqb {

struct worker_thread::native {
    std::thread thread;
};

worker_thread::native_ptr launch_native_thread(void (*run)(void*), void* context) {
    try {
        worker_thread::native_ptr t(new worker_thread::native);
        t->thread = std::thread(run, context);
        return t;
    } catch (const std::system_error&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void worker_thread::native_deleter::operator()(native* t) const { delete t; }

void join_native_thread(worker_thread::native& t) {
    if (t.thread.joinable()) t.thread.join();
}

void detach_native_thread(worker_thread::native& t) {
    if (t.thread.joinable()) t.thread.detach();
}

}  // namespace vqb
