// The thread on which the application context is made, with the stack size
// asked for; the caller waits for it.
#pragma once

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

#include "shell/frame/program_start.h"

namespace qmvacc::gtk {

template <class Context>
class posix_thread_starter final : public frame::thread_starter<Context> {
public:
    frame::thread_outcome<Context> run_and_join(std::string_view name, std::size_t stack_bytes,
                                                std::function<std::optional<Context>()> task) override {
        job work{std::move(task), std::string(name.substr(0, 15)), std::nullopt};
        pthread_attr_t attributes;
        if (int error = pthread_attr_init(&attributes)) return frame::thread_start_error{std::strerror(error)};
        int error = pthread_attr_setstacksize(&attributes, stack_bytes);
        pthread_t thread{};
        if (error == 0) error = pthread_create(&thread, &attributes, &run, &work);
        pthread_attr_destroy(&attributes);
        if (error != 0) return frame::thread_start_error{std::strerror(error)};
        pthread_join(thread, nullptr);
        if (!work.result) return frame::thread_task_failed{};
        return std::move(*work.result);
    }

private:
    struct job {
        std::function<std::optional<Context>()> task;
        std::string name;  // the system keeps at most 15 bytes of a thread's name
        std::optional<Context> result;
    };

    static void* run(void* raw) {
        auto& work = *static_cast<job*>(raw);
        pthread_setname_np(pthread_self(), work.name.c_str());
        try {
            work.result = work.task();
        } catch (...) {
            work.result.reset();  // a failed creation ends the thread without a result
        }
        return nullptr;
    }
};

}  // namespace qmvacc::gtk
