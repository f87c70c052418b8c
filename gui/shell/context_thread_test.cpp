/*
 * Runs system_thread_starter on real threads and checks each kind of outcome: a result, a task
 * that yields none, and a thread that cannot be started.
 */
#include "shell/context_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

namespace qmvacc {
namespace {

// Asks the running thread for its own stack size, through a GNU extension of pthreads. It answers
// 0 when the attributes cannot be read, which makes the size check fail instead of passing
// unnoticed.
std::size_t own_stack_size() {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

TEST(ContextThread, RunsTheTaskWithTheAskedStackAndHandsBackItsResult) {
    system_thread_starter<std::size_t> threads;
    auto outcome = threads.run_and_join(frame::context_thread_name, frame::context_thread_stack,
                                        []() -> std::optional<std::size_t> { return own_stack_size(); });
    ASSERT_TRUE(std::holds_alternative<std::size_t>(outcome));
    // At least, not exactly: the system may give a thread more stack than was asked for.
    EXPECT_GE(std::get<std::size_t>(outcome), frame::context_thread_stack);
}

TEST(ContextThread, ATaskWithoutResultOrThatThrowsIsAFailedCreation) {
    system_thread_starter<int> threads;
    auto none = threads.run_and_join("t", frame::context_thread_stack, []() -> std::optional<int> { return std::nullopt; });
    EXPECT_TRUE(std::holds_alternative<frame::thread_task_failed>(none));
    auto thrown = threads.run_and_join("t", frame::context_thread_stack,
                                       []() -> std::optional<int> { throw std::runtime_error("bad"); });
    EXPECT_TRUE(std::holds_alternative<frame::thread_task_failed>(thrown));
}

TEST(ContextThread, AStackTheSystemRefusesIsAStartError) {
    system_thread_starter<int> threads;
    // One byte is far below the smallest stack a thread can have, so the start is refused and the
    // outcome must carry a description.
    auto refused = threads.run_and_join("t", 1, []() -> std::optional<int> { return 1; });
    ASSERT_TRUE(std::holds_alternative<frame::thread_start_error>(refused));
    EXPECT_FALSE(std::get<frame::thread_start_error>(refused).description.empty());
}

}  // namespace
}  // namespace qmvacc
