/*
 * Looks a call up by name, ties its arguments to the keys the table entry declares, and runs the
 * body either at once or as a coroutine on the runtime. Both paths turn a std::exception into a
 * command_error and end in deliver_outcome, which writes the JSON and answers the call.
 */
#include "command/dispatcher.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace qmvacc {

void deliver_outcome(answer_channel& answer, const command_outcome& outcome) {
    if (const auto* error = std::get_if<command_error>(&outcome)) {
        answer.answer(answer_kind::error, json_string_text(error->text));
        return;
    }
    // The text is finished before anything is answered. The channel delivers only its first
    // answer, so a result that cannot be written must fail while the error can still be sent.
    std::string text;
    try {
        text = to_json_text(std::get<json>(outcome));
    } catch (const json::exception& e) {
        answer.answer(answer_kind::error, json_string_text(json_error_text(json_exception_detail(e))));
        return;
    }
    answer.answer(answer_kind::result, std::move(text));
}

namespace {

command_outcome run_inline(inline_command body, const command_args& args) {
    try {
        return body(args);
    } catch (const std::exception& e) {  // argument errors and the like
        return command_error{e.what()};
    }
}

// Arguments and answer channel are taken by value so that they live in the coroutine after
// dispatch_command returns. The runtime is only referenced and must outlive the task.
asio::awaitable<void> run_task(task_command body, command_runtime& runtime, command_args args, answer_channel answer) {
    command_outcome outcome;
    try {
        outcome = co_await body(runtime, std::move(args));
    } catch (const std::exception& e) {
        outcome = command_error{e.what()};
    }
    deliver_outcome(answer, outcome);
}

}  // namespace

bool dispatch_command(std::span<const command_entry> commands, command_runtime& runtime, command_call& call) {
    const auto entry = std::find_if(commands.begin(), commands.end(),
                                    [&](const command_entry& candidate) { return candidate.name == call.name; });
    // Leaves before anything is moved out of the call, so the caller can still answer it.
    if (entry == commands.end()) return false;
    command_args args(call.name, std::move(call.args), entry->arguments);
    if (const auto* body = std::get_if<inline_command>(&entry->body)) {
        deliver_outcome(call.answer, run_inline(*body, args));
    } else {
        asio::co_spawn(runtime.executor(),
                       run_task(std::get<task_command>(entry->body), runtime, std::move(args), std::move(call.answer)),
                       asio::detached);
    }
    return true;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace qmvacc
