#include "tcp_transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

extern char** environ;

namespace tcp_bench {

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double mb_s(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

// ---- ports

namespace {

bool fixed_ports = false;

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

}  // namespace

void use_fixed_ports(bool fixed) { fixed_ports = fixed; }

uint16_t next_port() {
    static uint16_t fixed = 20000;
    return fixed_ports ? fixed++ : free_port();
}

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

const std::vector<char>& filler_block() {
    static const std::vector<char> b(1 << 18, 'x');
    return b;
}

bool send_filler(int fd, uint64_t n) {
    for (uint64_t left = n; left > 0;) {
        const size_t part = std::min<uint64_t>(left, filler_block().size());
        if (!send_all(fd, filler_block().data(), part)) return false;
        left -= part;
    }
    return true;
}

bool drain(int fd, uint64_t n) {
    static thread_local std::vector<char> sink(1 << 18);
    while (n > 0) {
        const ssize_t got = recv(fd, sink.data(), std::min<uint64_t>(sink.size(), n), 0);
        if (got <= 0) return false;
        n -= static_cast<uint64_t>(got);
    }
    return true;
}

bool wait_accepting(uint16_t port, std::chrono::milliseconds wait) {
    const auto deadline = clock_type::now() + wait;
    do {
        const int fd = connect_to(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (clock_type::now() < deadline);
    return false;
}

// ---- the source

std::string encode(const transfer_head& h) {
    std::string out;
    for (uint64_t v : {h.down, h.up})
        for (int i = 7; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
    return out;
}

namespace {

void serve(int fd) {
    uint8_t head[16];
    size_t have = 0;
    while (have < sizeof head) {
        const ssize_t got = recv(fd, head + have, sizeof head - have, 0);
        if (got <= 0) return (void)close(fd);
        have += static_cast<size_t>(got);
    }
    uint64_t down = 0, up = 0;
    for (int i = 0; i < 8; ++i) down = down << 8 | head[i];
    for (int i = 8; i < 16; ++i) up = up << 8 | head[i];
    if (drain(fd, up) && send_filler(fd, down)) {
        char c;
        while (recv(fd, &c, 1, 0) > 0) {  // until the client closes
        }
    }
    close(fd);
}

uint16_t start_source() {
    const uint16_t port = next_port();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1024);
    std::thread([fd] {
        for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) std::thread(serve, c).detach();
    }).detach();
    return port;
}

}  // namespace

uint16_t source_port() {
    static const uint16_t port = start_source();
    return port;
}

// ---- child processes

child::child(std::vector<std::string> argv, int stop_signal) : stop_signal_(stop_signal) {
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

child::~child() {
    if (pid_ <= 0) return;
    kill(pid_, stop_signal_);
    for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

uint64_t child::cpu_ns() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

long child::resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// ---- openings

int open_relayed(uint16_t port, const transfer_head& h) {
    const int fd = connect_to(port);
    if (fd >= 0 && !send_all(fd, encode(h).data(), 16)) {
        close(fd);
        return -1;
    }
    return fd;
}

int open_plain(const transfer_head& h) { return open_relayed(source_port(), h); }

int open_socks(uint16_t port, bool name, const transfer_head& h, bool pipelined) {
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    const std::string greeting = {5, 1, 0};
    std::string request = {5, 1, 0};
    if (name) {
        request += {3, 10};
        request += "bench.test";
    } else {
        request += {1, 127, 0, 0, 1};
    }
    request += static_cast<char>(source_port() >> 8);
    request += static_cast<char>(source_port() & 0xFF);
    char reply[12];
    bool ok;
    if (pipelined) {
        const std::string all = greeting + request + encode(h);
        ok = send_all(fd, all.data(), all.size()) && recv(fd, reply, 2, MSG_WAITALL) == 2 &&
             recv(fd, reply, 10, MSG_WAITALL) == 10 && reply[1] == 0;
    } else {
        ok = send_all(fd, greeting.data(), greeting.size()) && recv(fd, reply, 2, MSG_WAITALL) == 2 &&
             reply[1] == 0 && send_all(fd, request.data(), request.size()) &&
             recv(fd, reply, 10, MSG_WAITALL) == 10 && reply[1] == 0 && send_all(fd, encode(h).data(), 16);
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- timed transfers

double timed_transfer(const opener& open, direction d, int streams, uint64_t total) {
    const uint64_t each = total / static_cast<uint64_t>(streams);
    const transfer_head h = d == direction::down ? transfer_head{each, 0} : transfer_head{1, each};
    auto one = [&]() {
        const int fd = open(h);
        if (fd < 0) return false;
        const bool ok = send_filler(fd, h.up) && drain(fd, h.down);
        close(fd);
        return ok;
    };
    const auto start = clock_type::now();
    bool ok = true;
    if (streams == 1) {
        ok = one();
    } else {
        std::vector<char> results(static_cast<size_t>(streams), 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < streams; ++i) threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = one(); });
        for (auto& t : threads) t.join();
        ok = std::all_of(results.begin(), results.end(), [](char r) { return r != 0; });
    }
    const double s = seconds_since(start);
    return ok ? s : -1;
}

double timed_connections(const opener& open, int count) {
    const auto start = clock_type::now();
    for (int i = 0; i < count; ++i) {
        const int fd = open({1, 0});
        char c;
        const bool ok = fd >= 0 && recv(fd, &c, 1, MSG_WAITALL) == 1;
        if (fd >= 0) close(fd);
        if (!ok) return -1;
    }
    return seconds_since(start);
}

}  // namespace tcp_bench
