// POSIX stand-in for starting a program with its output captured.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/child_process.h"

extern char** environ;

namespace sys {
namespace {

// Owns both ends of one pipe. Either end can be closed early, and the destructor closes whatever
// is still open; copying is deleted because two owners would close the same descriptors.
class pipe_pair {
public:
    pipe_pair() {
        // Close-on-exec keeps these descriptors out of the child; only the duplicates made for its
        // standard streams survive the exec.
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~pipe_pair() {
        close_read();
        close_write();
    }
    pipe_pair(const pipe_pair&) = delete;
    pipe_pair& operator=(const pipe_pair&) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_fd(fds_[0]); }
    void close_write() { close_fd(fds_[1]); }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        // Setting -1 makes a second close harmless, as when the destructor runs after close_write.
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

// Entries of `extra` win over inherited ones: with PATH=/x in `extra`, an inherited PATH=/usr/bin
// is skipped and PATH=/x is appended at the end.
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

// The pointers borrow the strings' own buffers, so `texts` must stay alive and unchanged while
// they are in use. The closing null marks the end of the array for the spawn call.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Reads both pipes until each reports its end.
void drain(pipe_pair& out, pipe_pair& err, captured_run& run) {
    // Both pipes are watched together: a child blocked on a full error pipe would never finish its
    // output if only that were read.
    pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
    std::string* sinks[2] = {&run.standard_output, &run.standard_error};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop;
                // the pipe_pair still owns the real one.
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
}

}  // namespace

os_result<captured_run> run_captured(const std::string& program, const std::vector<std::string>& args,
                                     const std::vector<environment_entry>& extra) {
    pipe_pair out;
    pipe_pair err;
    if (!out.ok() || !err.ok()) return os_error{errno};

    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = merged_environment(extra);
    const std::vector<char*> argv = pointers_to(argv_texts);
    const std::vector<char*> envp = pointers_to(env_texts);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_end(), STDERR_FILENO);
    pid_t pid = 0;
    // Returns the error number itself instead of setting errno. A program name without a slash is
    // looked up in PATH.
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return os_error{rc};

    // The parent's write ends must go before draining: while one stays open, the read end never
    // reports its end and drain would wait forever.
    out.close_write();
    err.close_write();
    captured_run run;
    drain(out, err, run);
    int status = 0;
    // Waiting comes after draining, since a child with more output than a pipe holds cannot exit
    // until someone reads it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal reports 128 plus the signal, as shells do.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace sys
