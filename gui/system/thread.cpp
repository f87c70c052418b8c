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

std::optional<std::string> run_on_thread(std::size_t stack_bytes, const char* name,
                                         const std::function<void()>& body) {
    pthread_attr_t attr;
    if (const int error = pthread_attr_init(&attr)) return std::strerror(error);
    thread_start start{&body, name};
    pthread_t thread;
    int error = pthread_attr_setstacksize(&attr, stack_bytes);
    if (error == 0) error = pthread_create(&thread, &attr, thread_main, &start);
    pthread_attr_destroy(&attr);
    if (error != 0) return std::strerror(error);
    pthread_join(thread, nullptr);
    return std::nullopt;
}

}  // namespace sys
