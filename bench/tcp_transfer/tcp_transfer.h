// What the TCP benchmarks share: a source that sends and takes bytes on
// request over loopback, quiet child processes, SOCKS5 openings and timed
// transfers over one or many streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tcp_bench {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start);
double median(std::vector<double> v);
double mb_s(uint64_t bytes, double seconds);

// Ports: fixed ones from 20000 once the process runs in a network namespace
// of its own (use_fixed_ports), else whatever the system finds free.
void use_fixed_ports(bool fixed);
uint16_t next_port();

// A blocking loopback connection with 30 s timeouts and Nagle off; -1 when
// refused.
int connect_to(uint16_t port);
bool send_all(int fd, const void* data, size_t n);
// 256 KiB of filler bytes, and n of them sent.
const std::vector<char>& filler_block();
bool send_filler(int fd, uint64_t n);
// Reads and drops n bytes; false when the stream ends first.
bool drain(int fd, uint64_t n);
// Polls every 10 ms until something accepts on the port, for at most `wait`.
bool wait_accepting(uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(5));

// The head a transfer starts with: the source reads `up` bytes, then sends
// `down` bytes, then waits for the close.
struct transfer_head {
    uint64_t down = 0;
    uint64_t up = 0;
};
std::string encode(const transfer_head& h);

// The source, serving for the life of the process (a thread per connection).
uint16_t source_port();

// A child process with its output dropped; stopped by `stop_signal` on
// destruction (SIGKILL after 5 s).
class child {
public:
    explicit child(std::vector<std::string> argv, int stop_signal = SIGTERM);
    ~child();
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    pid_t pid() const { return pid_; }
    // Nanoseconds the main thread has spent on a processor.
    uint64_t cpu_ns() const;
    long resident_kib() const;

private:
    pid_t pid_ = -1;
    int stop_signal_;
};

// Opening a transfer: the head goes to the source, plain or through a SOCKS5
// CONNECT (to "bench.test" when `name`, to 127.0.0.1 otherwise). With
// `pipelined`, the request and the head follow the greeting at once;
// otherwise each waits for the previous reply, as any SOCKS5 server expects.
int open_plain(const transfer_head& h);
int open_socks(uint16_t port, bool name, const transfer_head& h, bool pipelined = false);
// A plain connection to `port` (a relay in front of the source) carrying the head.
int open_relayed(uint16_t port, const transfer_head& h);

using opener = std::function<int(const transfer_head&)>;

enum class direction { down, up };

// `total` bytes in one direction over `streams` connections at once; the
// seconds from the first connect to the last byte, or a negative value when
// a transfer failed. An upload ends with the source's one-byte answer.
double timed_transfer(const opener& open, direction d, int streams, uint64_t total);

// Seconds for `count` connections one after another, each from the connect
// to the first byte back; negative when one failed.
double timed_connections(const opener& open, int count);

}  // namespace tcp_bench
