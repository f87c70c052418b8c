#include "system/thread.h"

#include <pthread.h>

#include <cstring>

namespace sys {
namespace {

struct thread_start {
    const std::function<void()>* body;
    const char* name;
};

void* thread_main(void* arg) {
    const auto* start = static_cast<thread_start*>(arg);
#if defined(__linux__)
    char name[16] = {};  // the kernel keeps 15 characters
    std::strncpy(name, start->name, sizeof(name) - 1);
    pthread_setname_np(pthread_self(), name);
#endif
    (*start->body)();
    return nullptr;
}

}  // namespace

bool run_on_thread(std::size_t stack_bytes, const char* name, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    thread_start start{&body, name};
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                         pthread_create(&thread, &attr, thread_main, &start) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_join(thread, nullptr);
    return started;
}

}  // namespace sys
