// The thread on which the application context is made, with the stack size
// asked for; the caller waits for it. The same on every platform.
#pragma once

#include <exception>
#include <string>

#include "shell/frame/program_start.h"
#include "system/thread.h"

namespace qmvacc {

template <class Context>
class system_thread_starter final : public frame::thread_starter<Context> {
public:
    frame::thread_outcome<Context> run_and_join(std::string_view name, std::size_t stack_bytes,
                                                std::function<std::optional<Context>()> task) override {
        std::optional<Context> result;
        const std::string thread_name(name);
        const auto refused = sys::run_on_thread(stack_bytes, thread_name.c_str(), [&] {
            try {
                // emplace: a context holds references and cannot be assigned.
                if (std::optional<Context> made = task()) result.emplace(std::move(*made));
            } catch (...) {
                result.reset();  // a failed creation ends the thread without a result
            }
        });
        if (refused) return frame::thread_start_error{*refused};
        if (!result) return frame::thread_task_failed{};
        return std::move(*result);
    }
};

}  // namespace qmvacc
