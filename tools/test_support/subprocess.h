// A child program for process-level tests: started with its output captured,
// waited for with a deadline, killed when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Whether the child's standard output and error are kept for out() and err()
// or go to /dev/null (a chatty child that nobody reads must never block).
enum class child_output { capture, discard };

class subprocess {
public:
    explicit subprocess(const std::vector<std::string>& argv, child_output output = child_output::capture);
    ~subprocess();  // kills and reaps the child when it still runs
    subprocess(const subprocess&) = delete;
    subprocess& operator=(const subprocess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (-signo when a signal ended it), or nullopt when the
    // deadline passed. Once reaped, later calls give the same status.
    std::optional<int> wait(std::chrono::milliseconds deadline);
    void signal(int signo) const;
    // True once the child has installed a handler for every signal in `signals`.
    bool wait_until_catching(std::initializer_list<int> signals, std::chrono::milliseconds deadline) const;
    // Everything the child wrote so far (read until the child closes its ends when it has exited).
    const std::string& err();
    const std::string& out();

private:
    void drain(bool until_eof);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_;
    std::string err_;
};
