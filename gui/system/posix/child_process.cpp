// POSIX children: posix_spawn with pipes for both output streams.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "system/child_process.h"
#include "system/files.h"
#include "system/process.h"

extern char** environ;

namespace sys {
namespace {

struct pipe_pair {
    int read = -1;
    int write = -1;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::optional<os_error> make_pipe(pipe_pair& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error{errno};
    p = {fds[0], fds[1]};
    return std::nullopt;
}

bool is_program_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> merged_environment(const std::vector<environment_entry>& extra) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& added : extra) replaced = replaced || added.name == name;
        if (!replaced) entries.emplace_back(entry);
    }
    for (const auto& added : extra) entries.push_back(added.name + "=" + added.value);
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

struct started_child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

os_result<started_child> start_child(const program_start& start) {
    const auto program = find_program(start.program);
    if (!program) return os_error{ENOENT};

    pipe_pair out, err;
    if (auto e = make_pipe(out)) return *e;
    if (auto e = make_pipe(err)) {
        close_fd(out.read);
        close_fd(out.write);
        return *e;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    if (!start.working_folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, start.working_folder.c_str());
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program->c_str()));
    for (const auto& arg : start.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = merged_environment(start.extra_environment);
    const std::vector<char*> envp = pointers_to(env_texts);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close_fd(out.write);
    close_fd(err.write);
    if (rc != 0) {
        close_fd(out.read);
        close_fd(err.read);
        return os_error{rc};
    }
    return started_child{pid, out.read, err.read};
}

// Reads both streams until they close, handing each chunk on.
void pump(int out, int err, std::uint32_t pid, const child_watch& watch) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open_streams = 2;
    char buf[8192];
    while (open_streams > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (auto& f : fds) {
            if (f.fd < 0 || f.revents == 0) continue;
            const ssize_t n = ::read(f.fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                const auto& deliver = f.fd == out ? watch.out : watch.err;
                if (deliver) deliver(pid, std::string_view(buf, static_cast<std::size_t>(n)));
                continue;
            }
            f.fd = -1;  // poll skips negative descriptors
            --open_streams;
        }
    }
    ::close(out);
    ::close(err);
}

child_exit wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
    if (WIFSIGNALED(status)) return {std::nullopt, WTERMSIG(status)};
    return {};
}

}  // namespace

std::string side_program_path(std::string_view name) {
    const auto self = executable_path();
    return join_path(self ? folder_of(*self) : std::string(), name);
}

std::optional<os_error> open_with_default_handler(const std::string& target) {
    auto done = run_program({"xdg-open", {target}, {}, {}});
    if (!done) return done.error();
    if (done->exit.code != 0) return os_error{ECHILD};
    return std::nullopt;
}

std::optional<std::string> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) return std::string(name);
    const auto path = environment_variable("PATH");
    if (!path) return std::nullopt;
    return find_in_folders(*path, ':', name, is_program_file);
}

os_result<finished_program> run_program(const program_start& start) {
    auto child = start_child(start);
    if (!child) return child.error();
    finished_program done;
    const child_watch collect{[&](std::uint32_t, std::string_view b) { done.out.append(b); },
                              [&](std::uint32_t, std::string_view b) { done.err.append(b); }, nullptr};
    pump(child->out, child->err, static_cast<std::uint32_t>(child->pid), collect);
    done.exit = wait_child(child->pid);
    return done;
}

os_result<spawned_child> spawn_program(const program_start& start, child_watch watch) {
    auto child = start_child(start);
    if (!child) return child.error();
    auto watcher = std::make_shared<std::thread>([c = *child, watch = std::move(watch)] {
        const auto pid = static_cast<std::uint32_t>(c.pid);
        pump(c.out, c.err, pid, watch);
        const child_exit exit = wait_child(c.pid);
        if (watch.ended) watch.ended(pid, exit);
    });
    return spawned_child(static_cast<std::uint32_t>(child->pid), [watcher] { watcher->join(); });
}

}  // namespace sys
