// End-to-end tests in a network namespace of their own: the test process
// enters a fresh namespace (only `lo`, up) once, then starts the tools (test
// node, origin server, later velbo) as child processes. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "event_line.h"
#include "subprocess.h"

namespace e2e {

using std::chrono::milliseconds;

// The program's path from PATH (and the sbin folders, which PATH may lack).
std::string find_program(const std::string& name);

// curl (the system's, unmodified) with its arguments after "-sS --max-time 60".
struct curl_result {
    std::optional<int> status;  // nullopt when it did not end in time
    std::string body;
    std::string err;
};
curl_result curl(std::vector<std::string> args);

// "http://host:port/path".
std::string url(const std::string& host, uint16_t port, const std::string& path);

// Puts the IPv4 address (a /32) on `lo` of the namespace; false when `ip` failed.
bool add_loopback_address(const std::string& ipv4);

// Polls a TCP connect to an IP literal until it succeeds or the deadline passes.
bool wait_until_accepting(const std::string& host, uint16_t port, milliseconds deadline);

// A child process whose standard output carries the tools' event lines. A
// thread keeps reading its output so that a busy child never blocks on a
// full pipe.
class service {
public:
    explicit service(std::vector<std::string> argv);
    ~service();
    service(const service&) = delete;
    service& operator=(const service&) = delete;
    // Waits for its "listen ... port=N" line; nullopt when it exited or the deadline passed.
    std::optional<uint16_t> wait_for_port(milliseconds deadline);
    uint16_t port() const { return port_; }  // 0 until wait_for_port found it
    pid_t pid() const { return pid_; }
    // The event lines of one kind printed so far.
    std::vector<event_line> events(std::string_view event);
    // Waits until at least `count` lines of `event` were printed; returns what there is then.
    std::vector<event_line> wait_for_events(std::string_view event, size_t count, milliseconds deadline);
    // Waits for the exit without asking for it; the exit status, or nullopt.
    std::optional<int> wait(milliseconds deadline);
    // SIGTERM, then waits; the exit status, or nullopt when it had to be killed.
    std::optional<int> stop(milliseconds deadline = milliseconds(10000));
    // Sends a signal (SIGSTOP, say) without waiting for anything.
    void signal(int signo);
    // SIGKILL, then waits: a failure the test brings about, which the end of
    // the test does not take for an unclean stop. True once it has ended.
    bool kill(milliseconds deadline = milliseconds(10000));
    bool killed() const { return killed_; }
    std::string out();
    std::string err();
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::mutex mutex_;  // guards process_
    subprocess process_;
    pid_t pid_ = -1;
    std::atomic<uint16_t> port_ = 0;
    std::atomic<bool> done_ = false;
    bool killed_ = false;
    std::thread reader_;
};

// The command line of the test node (tools/test_node/README.md).
struct node_settings {
    std::string listen = "127.0.0.1:0";
    std::string cipher = "none";
    std::string key{};
    std::string obfs = "none";
    std::optional<std::string> user{}, password{};
    std::vector<std::pair<std::string, std::string>> names{};  // name -> IP literal
    std::vector<std::string> args() const;
};

std::string test_node_binary();
std::string origin_binary();

// Fixture: the test runs in its own network namespace (skipped where none
// can be made). Services it starts are stopped at the end of the test, and
// each must exit with status 0 and no sanitizer report.
class network_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a program. One that announces its port ("listen ... port=N" on
    // stdout) is waited for, and the test fails when it does not; for one that
    // does not (velbo), wait with wait_until_accepting.
    service& start(std::vector<std::string> argv, bool announces_port = true);
    service& start_node(const node_settings& settings);
    // The origin HTTP server on [::]:0, reachable on 127.0.0.1 and ::1.
    service& start_origin();

    static constexpr milliseconds kWait{10000};

private:
    std::vector<std::unique_ptr<service>> services_;
};

}  // namespace e2e
