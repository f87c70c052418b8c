// The asynchronous runtime that task commands run on: a pool of workers for
// tasks, and a separate pool for blocking work, so that a blocked call
// (a name lookup, a child program) never holds up the other tasks.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

namespace qmvacc {

class command_runtime {
public:
    command_runtime();
    // Waits until every task has answered.
    ~command_runtime();
    command_runtime(const command_runtime&) = delete;
    command_runtime& operator=(const command_runtime&) = delete;

    asio::any_io_executor executor() { return workers_.get_executor(); }

    // Runs `work` on the blocking pool; the awaiting task goes on on a worker
    // afterwards. The result type must be default-constructible; an exception
    // from `work` is rethrown in the task.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work);

    // Runs `work` on a thread of its own, so that it starts at once whatever
    // else is running (work whose time limits count from the call). The
    // runtime waits for it like for a task.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> run_on_own_thread(F work);

private:
    template <class Start, class F>
    asio::awaitable<std::invoke_result_t<F&>> run_elsewhere(Start start, F work);

    asio::thread_pool workers_;
    asio::thread_pool blocking_;
};

template <class Start, class F>
asio::awaitable<std::invoke_result_t<F&>> command_runtime::run_elsewhere(Start start, F work) {
    using result_t = std::invoke_result_t<F&>;
    auto initiate = [start = std::move(start)](auto handler, F work) mutable {
        auto worker = asio::make_work_guard(asio::get_associated_executor(handler));
        start([work = std::move(work), handler = std::move(handler), worker]() mutable {
            std::exception_ptr failure;
            result_t result{};
            try {
                result = work();
            } catch (...) {
                failure = std::current_exception();
            }
            auto done = [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                std::move(handler)(failure, std::move(result));
            };
            asio::post(worker.get_executor(), std::move(done));
        });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, result_t)>(
        std::move(initiate), asio::use_awaitable, std::move(work));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> command_runtime::run_blocking(F work) {
    return run_elsewhere([this](auto job) { asio::post(blocking_, std::move(job)); }, std::move(work));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> command_runtime::run_on_own_thread(F work) {
    return run_elsewhere([](auto job) { std::thread(std::move(job)).detach(); }, std::move(work));
}

}  // namespace qmvacc
