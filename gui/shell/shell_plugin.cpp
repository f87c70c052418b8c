// shell.execute {program, args, sidecar, encoding?} -> {code, signal, stdout, stderr}
// shell.spawn {program, args, sidecar, encoding?} -> pid, then the events
//   "child-process" {pid, kind: "stdout" | "stderr", line} and
//   {pid, kind: "terminated", code, signal} to the calling window
// shell.open {path}: a web, mail or telephone address to the default handler
//
// `program` names an entry of the command's scope, never a program: the
// entry decides what runs, with an argument vector and no command interpreter.
#include <memory>
#include <mutex>

#include "shell/plugin_services.h"
#include "system/charset.h"
#include "system/charset_labels.h"
#include "system/files.h"
#include "system/process.h"

namespace qmvacc {
namespace {

// What start_of hands to execute and spawn: the start itself, and what they need later for error
// texts and for decoding.
struct scoped_start {
    sys::program_start start;
    std::string name;      // the scope entry's
    std::string encoding;  // of the output
};

// Checks the scope, the arguments and the encoding, then resolves the program. It starts nothing,
// so a refusal is returned before any process exists.
std::variant<scoped_start, command_error> start_of(const plugin_call& call) {
    const command_scope* scope = find_command_scope(call.scope);
    if (!scope) return command_error{"no program scope for this command"};
    const program_call asked{call.args.get<std::string>("program"),
                             call.args.get<std::vector<std::string>>("args"), call.args.get<bool>("sidecar")};
    std::string encoding = call.args.get_optional_text("encoding").value_or("utf-8");
    // Refused before the start, so no program runs whose output could not be decoded afterwards.
    if (!sys::find_charset(encoding)) return command_error{"unsupported encoding: " + encoding};

    auto resolved = resolve_program(*scope, asked);
    if (auto* refusal = std::get_if<scope_refusal>(&resolved)) return command_error{refusal->text};
    auto& program = std::get<resolved_program>(resolved);
    // The name stays the one the page asked for, so a failure text says "kill-velbo" although that
    // entry starts "taskkill".
    scoped_start out{{program.program, std::move(program.args), {}, {}}, asked.name, std::move(encoding)};
    if (program.side_program) {
        // Side programs lie beside the program and run in its folder.
        out.start.program = sys::side_program_path(program.program);
        out.start.working_folder = sys::folder_of(out.start.program);
    }
    return out;
}

// Both keys are present even without a value: an exit with code 0 and no signal gives
// {"code":0,"signal":null}.
json exit_json(const sys::child_exit& exit) {
    return json{{"code", exit.code ? json(*exit.code) : json(nullptr)},
                {"signal", exit.signal ? json(*exit.signal) : json(nullptr)}};
}

// Waits for the program's end, so execute hands it to run_blocking. A non-zero exit code is still
// a result; the error is for a run that failed as such.
command_outcome run_to_completion(const scoped_start& run) {
    auto done = sys::run_program(run.start);
    if (!done) return command_error{"failed to run " + run.name + ": " + done.error().text()};
    json result = exit_json(done->exit);
    result["stdout"] = sys::decode_text(done->out, run.encoding);
    result["stderr"] = sys::decode_text(done->err, run.encoding);
    return result;
}

asio::awaitable<command_outcome> execute(plugin_services& services, plugin_call call) {
    auto prepared = start_of(call);
    if (auto* error = std::get_if<command_error>(&prepared)) co_return *error;
    // Named, not a temporary: GCC 12 mishandles temporaries that live across
    // a suspension.
    auto work = [run = std::get<scoped_start>(std::move(prepared))] { return run_to_completion(run); };
    command_outcome outcome = co_await services.runtime().run_blocking(std::move(work));
    co_return outcome;
}

// Cuts a stream into lines ("\n" or "\r\n" ends one) for the child's events.
class line_splitter {
public:
    // A line may arrive in pieces: "ab\r" and then "\ncd" emits "ab" and keeps "cd". The emitted
    // view points into pending_ and is valid only until the erase. The lock is held during emit,
    // so emit must not call back into the same splitter.
    template <class Emit>
    void feed(std::string_view chunk, Emit emit) {
        std::lock_guard lock(mutex_);
        pending_.append(chunk);
        std::size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            std::string_view line(pending_.data(), end);
            if (line.ends_with('\r')) line.remove_suffix(1);
            emit(line);
            pending_.erase(0, end + 1);
        }
    }
    // Emits a last line that had no "\n". Clearing it makes a second call emit nothing.
    template <class Emit>
    void finish(Emit emit) {
        std::lock_guard lock(mutex_);
        if (!pending_.empty()) emit(std::string_view(pending_));
        pending_.clear();
    }

private:
    std::mutex mutex_;
    std::string pending_;
};

// Answers as soon as the child has started; the output and the end follow as events from the watch
// callbacks.
command_outcome spawn(plugin_services& services, const plugin_call& call) {
    auto prepared = start_of(call);
    if (auto* error = std::get_if<command_error>(&prepared)) return *error;
    const auto run = std::get<scoped_start>(std::move(prepared));

    // Shared by the three callbacks, which outlive this call; hence the window label and encoding
    // are held as strings of its own. The hub is only referenced and must outlive the callbacks.
    struct watch_state {
        event_hub& events;
        std::string window;
        std::string encoding;
        line_splitter out, err;
        void send(json payload) { events.emit("child-process", to_json_text(payload), window); }
        auto line_sender(std::uint32_t pid, const char* kind) {
            return [this, pid, kind](std::string_view line) {
                // Decoding whole lines, not chunks, keeps a multi-byte character together when a
                // chunk ends in the middle of it.
                send(json{{"pid", pid}, {"kind", kind}, {"line", sys::decode_text(line, encoding)}});
            };
        }
    };
    auto state = std::make_shared<watch_state>(services.events(), call.window_label, run.encoding);
    sys::child_watch watch{
        [state](std::uint32_t pid, std::string_view chunk) { state->out.feed(chunk, state->line_sender(pid, "stdout")); },
        [state](std::uint32_t pid, std::string_view chunk) { state->err.feed(chunk, state->line_sender(pid, "stderr")); },
        [state](std::uint32_t pid, sys::child_exit exit) {
            // Unfinished last lines go out before "terminated", so the page has them when it
            // learns of the end.
            state->out.finish(state->line_sender(pid, "stdout"));
            state->err.finish(state->line_sender(pid, "stderr"));
            json ended = exit_json(exit);
            ended["pid"] = pid;
            ended["kind"] = "terminated";
            state->send(std::move(ended));
        }};
    auto child = sys::spawn_program(run.start, std::move(watch));
    if (!child) return command_error{"failed to spawn " + run.name + ": " + child.error().text()};
    // Read before the child is moved into the services on the next line.
    const std::uint32_t pid = child->pid();
    services.keep(std::move(*child));
    return json(pid);
}

asio::awaitable<command_outcome> open(plugin_services& services, plugin_call call) {
    const std::string target = call.args.get<std::string>("path");
    // Checked before the system sees the target; a file: address, for example, is answered with
    // this error.
    if (!open_target_allowed(target)) co_return command_error{"target not allowed to be opened: " + target};
    auto work = [target]() -> command_outcome {
        if (auto error = sys::open_with_default_handler(target)) {
            return command_error{"failed to open " + target + ": " + error->text()};
        }
        return json(nullptr);
    };
    command_outcome outcome = co_await services.runtime().run_blocking(std::move(work));
    co_return outcome;
}

// spawn is a plain function because it only starts the child; the other two await blocking work
// and are coroutines.
constexpr plugin_entry shell_entries[] = {
    {"shell.execute", execute},
    {"shell.spawn", spawn},
    {"shell.open", open},
};

}  // namespace

std::span<const plugin_entry> shell_plugin_commands() { return shell_entries; }

}  // namespace qmvacc
