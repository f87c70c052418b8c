#include "testing/command_test_support.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qmvacc {

std::future<command_answer> start_command(command_runtime& runtime, std::string name, command_payload args,
                                          std::span<const command_entry> commands) {
    auto promise = std::make_shared<std::promise<command_answer>>();
    auto future = promise->get_future();
    command_call call{std::move(name), std::move(args), answer_channel([promise](answer_kind kind, std::string text) {
                          promise->set_value({kind, json::parse(text)});
                      })};
    if (!dispatch_command(commands, runtime, call)) throw std::logic_error("command not handled: " + call.name);
    return future;
}

command_answer run_command(command_runtime& runtime, std::string name, command_payload args,
                           std::span<const command_entry> commands) {
    auto future = start_command(runtime, std::move(name), std::move(args), commands);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within 20 s";
        return {answer_kind::error, "no answer"};
    }
    return future.get();
}

command_outcome run_body(command_runtime& runtime, std::function<asio::awaitable<command_outcome>()> body) {
    auto promise = std::make_shared<std::promise<command_outcome>>();
    auto future = promise->get_future();
    auto task = [](std::function<asio::awaitable<command_outcome>()> body,
                   std::shared_ptr<std::promise<command_outcome>> promise) -> asio::awaitable<void> {
        try {
            promise->set_value(co_await body());
        } catch (const std::exception& e) {
            promise->set_value(command_error{std::string("exception: ") + e.what()});
        }
    };
    asio::co_spawn(runtime.executor(), task(std::move(body), promise), asio::detached);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no outcome within 20 s";
        return command_error{"no outcome"};
    }
    return future.get();
}

std::string error_text_of(const command_answer& answer) {
    EXPECT_EQ(answer.kind, answer_kind::error) << answer.value.dump();
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
}

#ifdef _WIN32
namespace {
std::wstring wide(const std::string& utf8) {
    std::wstring out(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), static_cast<int>(out.size()));
    out.pop_back();
    return out;
}
}  // namespace

void set_environment(const char* name, const std::optional<std::string>& value) {
    SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

void set_environment_not_unicode(const char* name) {
    const wchar_t lone_surrogate[] = {0xD800, L'x', 0};
    SetEnvironmentVariableW(wide(name).c_str(), lone_surrogate);
}
#else
void set_environment(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

void set_environment_not_unicode(const char* name) { setenv(name, "C:\\\xff", 1); }
#endif

}  // namespace qmvacc
