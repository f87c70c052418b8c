// vq_bridge_core's TCP relay against its ceiling, in one run: the same client
// straight to the same loopback SOCKS5 server (our test server, which counts
// what arrives), and through the relay on port 34010. Throughput with 1 and
// 32 streams and connections set up per second; the summary gives the ratios.
// Runs in a network namespace of its own (the relay port is fixed).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/connection_table.h"
#include "net_namespace.h"
#include "policy/proxy_configs.h"
#include "relay/socks5_client.h"
#include "relay/tcp_relay.h"
#include "runtime/run_state.h"
#include "runtime/worker_thread.h"
#include "smoke.h"
#include "testing/socks5_test_server.h"

namespace {

using namespace vqb;

uint64_t bytes_per_run() { return bench_smoke::pick<uint64_t>(64ull << 20, 1ull << 20); }
std::unique_ptr<testing_support::socks5_test_server> g_server;
uint32_t g_config = 0;
std::map<std::string, double> g_rates;

// A connected client socket that has reached the destination: straight
// through a SOCKS5 CONNECT, or through the relay by its connection entry.
int open_stream(bool through_relay) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (through_relay) {
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        connection_info entry;
        entry.port = ntohs(a.sin_port);
        const uint32_t loopback = htonl(INADDR_LOOPBACK);
        std::memcpy(entry.client_address.data(), &loopback, 4);
        std::memcpy(entry.real_destination.data(), &loopback, 4);
        entry.real_port = 80;
        entry.config_id = g_config;
        write_connection_entry(entry);
        a.sin_port = htons(34010);
    } else {
        a.sin_port = htons(g_server->port());
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    if (!through_relay && socks5_connect_ipv4(static_cast<socket_handle>(fd), htonl(INADDR_LOOPBACK), 80, nullptr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends `bytes`, half-closes and waits for the server's end of stream.
bool send_stream(int fd, uint64_t bytes) {
    std::vector<uint8_t> chunk(131072, 'x');
    for (uint64_t sent = 0; sent < bytes;) {
        const ssize_t n = send(fd, chunk.data(), std::min<uint64_t>(chunk.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<uint64_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char byte;
    while (recv(fd, &byte, 1, 0) > 0) {
    }
    return true;
}

void throughput(benchmark::State& state, bool through_relay) {
    const int streams = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int i = 0; i < streams; ++i)
            clients.emplace_back([&] {
                const int fd = open_stream(through_relay);
                if (fd < 0 || !send_stream(fd, bytes_per_run() / static_cast<uint64_t>(streams))) state.SkipWithError("stream failed");
                if (fd >= 0) close(fd);
            });
        for (std::thread& t : clients) t.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_run()));
}

void setup_rate(benchmark::State& state, bool through_relay) {
    for (auto _ : state) {
        const int fd = open_stream(through_relay);
        if (fd < 0 || !send_stream(fd, 1)) state.SkipWithError("connection failed");
        if (fd >= 0) close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

class rate_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) it = r.counters.find("items_per_second");
            if (it != r.counters.end()) g_rates[r.benchmark_name()] = it->second;
        }
    }
};

void print_ratios() {
    std::printf("\nrelay / straight to the SOCKS5 server:\n");
    for (const auto& [name, rate] : g_rates) {
        if (name.find("/relay") == std::string::npos) continue;
        std::string ceiling = name;
        ceiling.replace(ceiling.find("/relay"), 6, "/direct");
        const auto it = g_rates.find(ceiling);
        if (it != g_rates.end() && it->second > 0) std::printf("  %-40s %.2f\n", name.c_str(), rate / it->second);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    if (!enter_private_network_namespace(&why)) {
        std::fprintf(stderr, "no network namespace: %s\n", why.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    g_server = std::make_unique<testing_support::socks5_test_server>();
    g_config = add_proxy_config(proxy_type_socks5, "127.0.0.1", g_server->port());
    std::vector<std::string> lines;
    if (!tcp_relay_open(lines)) return 1;
    set_running(true);
    worker_thread relay;
    relay.start(&tcp_relay_thread);
    bench_smoke::take_flag(argc, argv);
    for (bool via : {false, true}) {
        const char* route = via ? "relay" : "direct";
        benchmark::RegisterBenchmark((std::string("throughput/") + route).c_str(), throughput, via)
            ->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("setup/") + route).c_str(), setup_rate, via)
            ->Iterations(bench_smoke::pick(2000, 10))
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    rate_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios();
    set_running(false);
    relay.wait_and_release(std::chrono::milliseconds(5000));
    g_server.reset();
    benchmark::Shutdown();
    return 0;
}
