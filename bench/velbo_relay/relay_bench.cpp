// velbo's TCP relay, measured from a client's side: the throughput of one
// large download (a plain loopback copy, direct through velbo, and through
// velbo and the test node for each cipher and obfuscation), connections per
// second from CONNECT to the first byte, and velbo's memory per open
// connection. velbo and the test node run as child processes in a network
// namespace of the benchmark's own when one can be made.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "key_encoder.h"
#include "net_namespace.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char* kKey = "bench key";
constexpr uint64_t kDownload = 64u << 20;
constexpr uint64_t kHold = ~uint64_t{0};  // send one byte, then keep the connection open
constexpr int kOpenConnections = 400;     // velbo holds two descriptors each, under its limit of 1024

// ---- ports: fixed inside our own namespace, else whatever is free

bool in_namespace = false;

uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

uint16_t port_for(uint16_t fixed) { return in_namespace ? fixed : free_port(); }

// ---- sockets

int connect_to(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// Reads and drops n bytes; false when the stream ends first.
bool drain(int fd, uint64_t n) {
    static thread_local std::vector<char> sink(1 << 18);
    while (n > 0) {
        const ssize_t got = recv(fd, sink.data(), std::min<uint64_t>(sink.size(), n), 0);
        if (got <= 0) return false;
        n -= static_cast<uint64_t>(got);
    }
    return true;
}

bool wait_accepting(uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        const int fd = connect_to(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// ---- the source: after an 8-byte big-endian count N it sends N bytes

class source_server {
public:
    source_server() : port_(port_for(9000)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 1024);
        // Serves for the life of the process.
        std::thread([fd = fd_] {
            for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) std::thread(serve, c).detach();
        }).detach();
    }
    uint16_t port() const { return port_; }

private:
    static void serve(int fd) {
        static const std::vector<char> block(1 << 18, 'x');
        uint8_t head[8];
        size_t have = 0;
        while (have < sizeof head) {
            const ssize_t got = recv(fd, head + have, sizeof head - have, 0);
            if (got <= 0) return (void)close(fd);
            have += static_cast<size_t>(got);
        }
        uint64_t n = 0;
        for (uint8_t b : head) n = n << 8 | b;
        if (n == kHold) n = 1;
        for (uint64_t left = n; left > 0;) {
            const size_t part = std::min<uint64_t>(left, block.size());
            if (!send_all(fd, block.data(), part)) break;
            left -= part;
        }
        char c;
        while (recv(fd, &c, 1, 0) > 0) {  // until the client closes
        }
        close(fd);
    }
    uint16_t port_;
    int fd_ = -1;
};

source_server& source() {
    static source_server s;
    return s;
}

// ---- child processes, quiet

class child {
public:
    explicit child(std::vector<std::string> argv) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// ---- velbo and the node for one cipher and obfuscation

struct setup {
    std::string method;
    std::string obfs;
    uint16_t velbo_port = 0;
    std::unique_ptr<child> node;
    std::unique_ptr<child> velbo;
};

// One pair runs at a time; asking for another stops the previous one.
setup* use(const std::string& method, const std::string& obfs) {
    static std::unique_ptr<setup> current;
    if (current && current->method == method && current->obfs == obfs) return current.get();
    current.reset();
    auto s = std::make_unique<setup>();
    s->method = method;
    s->obfs = obfs;
    const uint16_t node_port = port_for(8388);
    s->velbo_port = port_for(11500);
    std::vector<std::string> node_args = {TEST_NODE_BINARY, "--listen", "127.0.0.1:" + std::to_string(node_port),
                                          "--cipher", method, "--obfs", obfs, "--map", "bench.test=127.0.0.1"};
    std::vector<std::string> velbo_args = {VELBO_BINARY, "-s", "127.0.0.1", "-p", std::to_string(node_port),
                                           "-b", "127.0.0.1", "-l", std::to_string(s->velbo_port),
                                           "-m", method, "--obfs", obfs, "--ip-acl-mode", "1",
                                           "--host-acl-mode", "1", "--max-duration", "0"};
    if (method != "none") {
        node_args.insert(node_args.end(), {"--key", kKey});
        velbo_args.insert(velbo_args.end(), {"-k", encode_velbo_key(kKey)});
    }
    s->node = std::make_unique<child>(node_args);
    if (!wait_accepting(node_port)) return nullptr;
    s->velbo = std::make_unique<child>(velbo_args);
    if (!wait_accepting(s->velbo_port)) return nullptr;
    current = std::move(s);
    return current.get();
}

// A SOCKS5 CONNECT (name for the node, 127.0.0.1 for direct) with the count
// pipelined behind it; the socket once both replies arrived, or -1.
int open_through(uint16_t velbo_port, bool via_node, uint64_t count) {
    const int fd = connect_to(velbo_port);
    if (fd < 0) return -1;
    std::string msg = {5, 1, 0, 5, 1, 0};
    if (via_node) {
        msg += {3, 10};
        msg += "bench.test";
    } else {
        msg += {1, 127, 0, 0, 1};
    }
    msg += static_cast<char>(source().port() >> 8);
    msg += static_cast<char>(source().port() & 0xFF);
    for (int i = 7; i >= 0; --i) msg += static_cast<char>(count >> (8 * i));
    char reply[12];
    if (!send_all(fd, msg.data(), msg.size()) || recv(fd, reply, 2, MSG_WAITALL) != 2 ||
        recv(fd, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int open_plain(uint64_t count) {
    const int fd = connect_to(source().port());
    uint8_t head[8];
    for (int i = 0; i < 8; ++i) head[i] = static_cast<uint8_t>(count >> (8 * (7 - i)));
    if (fd >= 0 && !send_all(fd, head, sizeof head)) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- throughput

double baseline_mb_s = 0;

// Runs downloads of kDownload bytes, timed from the first request byte to
// the last byte received.
template <class Open>
void download(benchmark::State& state, Open open) {
    double seconds = 0;
    for (auto _ : state) {
        const auto start = clock_type::now();
        const int fd = open(kDownload);
        if (fd < 0 || !drain(fd, kDownload)) {
            if (fd >= 0) close(fd);
            state.SkipWithError("transfer failed");
            return;
        }
        const double s = std::chrono::duration<double>(clock_type::now() - start).count();
        close(fd);
        state.SetIterationTime(s);
        seconds += s;
    }
    const double mb_s = static_cast<double>(kDownload) * static_cast<double>(state.iterations()) / seconds / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(kDownload * state.iterations()));
    state.counters["MB/s"] = mb_s;
    if (baseline_mb_s > 0) state.counters["vs_loopback"] = mb_s / baseline_mb_s;
}

void BM_Loopback(benchmark::State& state) {
    baseline_mb_s = 0;
    download(state, open_plain);
    baseline_mb_s = state.counters["MB/s"];
}

void BM_Direct(benchmark::State& state) {
    setup* s = use("none", "none");
    if (!s) return state.SkipWithError("velbo did not start");
    download(state, [&](uint64_t n) { return open_through(s->velbo_port, false, n); });
}

void BM_ThroughNode(benchmark::State& state, const std::string& method, const std::string& obfs) {
    setup* s = use(method, obfs);
    if (!s) return state.SkipWithError("velbo or the node did not start");
    download(state, [&](uint64_t n) { return open_through(s->velbo_port, true, n); });
}

// ---- connection set-up

void BM_ConnectToFirstByte(benchmark::State& state, bool via_node) {
    setup* s = use("salsa20", "http");
    if (!s) return state.SkipWithError("velbo or the node did not start");
    for (auto _ : state) {
        const int fd = open_through(s->velbo_port, via_node, 1);
        char c;
        if (fd < 0 || recv(fd, &c, 1, MSG_WAITALL) != 1) {
            if (fd >= 0) close(fd);
            return state.SkipWithError("connection failed");
        }
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- memory

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void BM_MemoryPerOpenConnection(benchmark::State& state) {
    setup* s = use("salsa20", "http");
    if (!s) return state.SkipWithError("velbo or the node did not start");
    for (auto _ : state) {
        const long before = resident_kib(s->velbo->pid());
        std::vector<int> open;
        for (int i = 0; i < kOpenConnections; ++i) {
            const int fd = open_through(s->velbo_port, true, kHold);
            char c;
            if (fd < 0 || recv(fd, &c, 1, MSG_WAITALL) != 1) {
                if (fd >= 0) close(fd);
                break;
            }
            open.push_back(fd);
        }
        const long after = resident_kib(s->velbo->pid());
        for (int fd : open) close(fd);
        if (open.size() != kOpenConnections) return state.SkipWithError("could not open every connection");
        state.counters["KiB/conn"] = static_cast<double>(after - before) / kOpenConnections;
        state.counters["velbo_KiB"] = static_cast<double>(after);
    }
}

void register_all() {
    benchmark::RegisterBenchmark("Throughput/loopback", BM_Loopback)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Throughput/velbo_direct", BM_Direct)->UseManualTime()->Unit(benchmark::kMillisecond);
    for (const char* method : {"salsa20", "xchacha20-ietf-poly1305", "none"})
        for (const char* obfs : {"http", "tls", "none"})
            benchmark::RegisterBenchmark((std::string("Throughput/node/") + method + "/" + obfs).c_str(), BM_ThroughNode,
                                         std::string(method), std::string(obfs))
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ConnectToFirstByte/velbo_direct", BM_ConnectToFirstByte, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ConnectToFirstByte/node_salsa20_http", BM_ConnectToFirstByte, true)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("MemoryPerOpenConnection/node_salsa20_http", BM_MemoryPerOpenConnection)->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    in_namespace = enter_private_network_namespace(&why);
    signal(SIGPIPE, SIG_IGN);
    rlimit lim{};  // the client ends of the open connections and the source's ends
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    source();
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
