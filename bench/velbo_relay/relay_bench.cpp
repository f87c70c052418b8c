// velbo's TCP relay, measured from a client's side, every figure next to its
// ceiling measured in the same iteration:
// - throughput of downloads and uploads, one stream and 32 in parallel, direct
//   and through the test node for each cipher and obfuscation; the ceiling is
//   the same transfer over plain loopback, and for the node routes also
//   velbo's cipher alone on one core over the same bytes;
// - the same direct transfers through Debian's dante-server when it is
//   installed, with velbo's ratio to it;
// - connections per second from CONNECT to the first byte;
// - velbo's memory per open connection, fresh and after a 1 MiB burst each
//   way, from a velbo started for each measurement (so that repetitions stay
//   valid).
// CPU figures are the share of the transfer's wall time that velbo's and the
// node's threads spent on a processor: a node near 1 while velbo is not means
// the node, not velbo, limited that figure. "per core" sets velbo's bytes per
// second of its own processor time against the cipher's alone. velbo, the node and dante run as
// child processes in a network namespace of the benchmark's own when one can
// be made. Pin the whole run (e.g. taskset -c 2,3) and use
// --benchmark_repetitions: the summary prints medians.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cipher_suite.h"
#include "key_encoder.h"
#include "net_namespace.h"
#include "smoke.h"
#include "tcp_transfer.h"

namespace {

using namespace tcp_bench;

constexpr const char* kKey = "bench key";
constexpr const char* kDante = "/usr/sbin/danted";
// Bytes per measured transfer, over all streams.
uint64_t transfer_bytes() { return bench_smoke::pick<uint64_t>(128u << 20, 1u << 20); }
int iterations() { return bench_smoke::pick(4, 1); }
// velbo holds two descriptors each, under its limit of 1024; as many after a
// burst as fresh, so that the burst's own high-water mark weighs the same.
int open_connections() { return bench_smoke::pick(400, 8); }
constexpr uint64_t kBurst = 1u << 20;

// Processor time of the calling thread: what a figure costs on one core,
// whatever else the machine runs.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- the proxies: velbo (with the node for a cipher and obfuscation, or
// direct) and dante

struct proxy {
    std::string method = "none";  // "direct" routes go straight to the source
    std::string obfs = "none";
    bool via_node = false;
    uint16_t port = 0;
    std::unique_ptr<child> node;
    std::unique_ptr<child> velbo;
    std::unique_ptr<child> dante;
    std::string dante_config;

    ~proxy() {
        dante.reset();
        if (!dante_config.empty()) unlink(dante_config.c_str());
    }
};

std::unique_ptr<proxy> start_velbo(const std::string& method, const std::string& obfs, bool via_node) {
    auto p = std::make_unique<proxy>();
    p->method = method;
    p->obfs = obfs;
    p->via_node = via_node;
    const uint16_t node_port = next_port();
    p->port = next_port();
    std::vector<std::string> node_args = {TEST_NODE_BINARY, "--listen", "127.0.0.1:" + std::to_string(node_port),
                                          "--cipher", method, "--obfs", obfs, "--map", "bench.test=127.0.0.1"};
    std::vector<std::string> velbo_args = {VELBO_BINARY, "-s", "127.0.0.1", "-p", std::to_string(node_port),
                                           "-b", "127.0.0.1", "-l", std::to_string(p->port),
                                           "-m", method, "--obfs", obfs, "--ip-acl-mode", "1",
                                           "--host-acl-mode", "1", "--max-duration", "0"};
    if (method != "none") {
        node_args.insert(node_args.end(), {"--key", kKey});
        velbo_args.insert(velbo_args.end(), {"-k", encode_velbo_key(kKey)});
    }
    if (via_node) {
        p->node = std::make_unique<child>(node_args);
        if (!wait_accepting(node_port)) return nullptr;
    }
    p->velbo = std::make_unique<child>(velbo_args);
    if (!wait_accepting(p->port)) return nullptr;
    return p;
}

bool dante_installed() { return access(kDante, X_OK) == 0; }

std::unique_ptr<proxy> start_dante() {
    auto p = std::make_unique<proxy>();
    p->port = next_port();
    char path[] = "/tmp/velbo_bench_dante_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return nullptr;
    p->dante_config = path;
    const std::string config = "logoutput: /dev/null\n"
                               "internal: 127.0.0.1 port = " + std::to_string(p->port) + "\n"
                               "external: 127.0.0.1\n"
                               "clientmethod: none\nsocksmethod: none\n"
                               "user.privileged: root\nuser.unprivileged: root\n"
                               "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                               "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    const bool written = write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
    close(fd);
    if (!written) return nullptr;
    p->dante = std::make_unique<child>(std::vector<std::string>{kDante, "-f", p->dante_config});
    if (!wait_accepting(p->port)) return nullptr;
    return p;
}

// One velbo (and node) for the throughput runs at a time; asking for another
// stops the previous one.
proxy* use(const std::string& method, const std::string& obfs, bool via_node) {
    static std::unique_ptr<proxy> current;
    if (current && current->method == method && current->obfs == obfs && current->via_node == via_node)
        return current.get();
    current.reset();
    current = start_velbo(method, obfs, via_node);
    return current.get();
}

proxy* use_dante() {
    static std::unique_ptr<proxy> dante = start_dante();
    return dante.get();
}

opener opener_for(const proxy* p) {
    if (!p) return open_plain;
    const uint16_t port = p->port;
    const bool name = p->via_node;
    return [port, name](const transfer_head& h) { return open_socks(port, name, h); };
}

// ---- velbo's cipher alone, on this thread, over the bytes velbo would
// process for the transfer: decryption of what the node sends (read 64 KiB
// at a time) for downloads, encryption of the client's reads for uploads.

constexpr size_t kNodeRead = 65536;
constexpr size_t kClientRead = 16384 - 512;  // a read towards the node: one TLS-like record after sealing

struct cipher_alone {
    cipher_suite* suite = nullptr;
    std::vector<char> sealed;  // one direction's first 1 MiB as the node sends it
    byte_buffer buf{};

    explicit cipher_alone(const std::string& method) {
        suite = crypto_init(kKey, method.c_str());
        if (!suite) return;
        buffer_alloc(&buf, 4 * kNodeRead, 0);
        cipher_state enc;
        suite->ctx_init(suite->params, &enc, true);
        for (size_t done = 0; done < kBurst; done += kClientRead) {
            buf.idx = 0;
            buf.len = static_cast<int32_t>(kClientRead);
            memset(buf.data, 'x', kClientRead);
            suite->encrypt(&buf, &enc, buf.capacity);
            sealed.insert(sealed.end(), buf.data, buf.data + buf.len);
        }
        suite->ctx_release(&enc);
    }
    ~cipher_alone() {
        buffer_free(&buf);
        if (suite) crypto_free(suite);
    }

    // Processor seconds for `total` bytes, negative when a step failed.
    double run(direction d, uint64_t total) {
        const double start = thread_cpu_seconds();
        cipher_state st;
        if (d == direction::up) {
            suite->ctx_init(suite->params, &st, true);
            for (uint64_t done = 0; done < total; done += kClientRead) {
                buf.idx = 0;
                buf.len = static_cast<int32_t>(kClientRead);
                memcpy(buf.data, filler_block().data(), kClientRead);
                if (suite->encrypt(&buf, &st, buf.capacity) != 0) return -1;
            }
            suite->ctx_release(&st);
            return thread_cpu_seconds() - start;
        }
        uint64_t plain = 0;
        while (plain < total) {
            suite->ctx_init(suite->params, &st, false);
            for (size_t at = 0; at < sealed.size(); at += kNodeRead) {
                const size_t n = std::min(kNodeRead, sealed.size() - at);
                buf.idx = 0;
                buf.len = static_cast<int32_t>(n);
                memcpy(buf.data, sealed.data() + at, n);
                const int r = suite->decrypt(&buf, &st, buf.capacity);
                if (r == -2) return -1;
                plain += static_cast<uint64_t>(buf.len);
            }
            suite->ctx_release(&st);
        }
        return thread_cpu_seconds() - start;
    }
};

cipher_alone* cipher_for(const std::string& method) {
    static std::map<std::string, std::unique_ptr<cipher_alone>> made;
    auto& c = made[method];
    if (!c) c = std::make_unique<cipher_alone>(method);
    return c->suite ? c.get() : nullptr;
}

// ---- figures, kept per benchmark and repetition for the summary

struct figure {
    double mb_s = 0;          // through the proxy
    double ceiling_mb_s = 0;  // plain loopback, same transfer
    double cipher_mb_s = 0;   // velbo's cipher alone on one core, node routes with a cipher
    double velbo_cpu = 0;
    double node_cpu = 0;
};

std::map<std::string, std::vector<figure>> throughput_runs;
std::map<std::string, std::vector<double>> memory_runs;  // KiB per connection


template <class F>
double median_of(const std::vector<figure>& runs, F field) {
    std::vector<double> v;
    for (const figure& f : runs) v.push_back(field(f));
    return median(v);
}

double mb_s(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

// The proxy's transfer and the plain one, alternately, every iteration (and
// the cipher alone for the node routes).
void measure(benchmark::State& state, const std::string& name, proxy* p, direction d, int streams) {
    if (!p) return state.SkipWithError("the proxy did not start");
    const opener through = opener_for(p);
    cipher_alone* cipher = p->via_node && p->method != "none" ? cipher_for(p->method) : nullptr;
    double t_proxy = 0, t_plain = 0, t_cipher = 0, cpu_velbo = 0, cpu_node = 0;
    for (auto _ : state) {
        const double plain = timed_transfer(open_plain, d, streams, transfer_bytes());
        const double alone = cipher ? cipher->run(d, transfer_bytes()) : 0;
        const uint64_t velbo_before = p->velbo ? p->velbo->cpu_ns() : 0;
        const uint64_t node_before = p->node ? p->node->cpu_ns() : 0;
        const double s = timed_transfer(through, d, streams, transfer_bytes());
        if (plain < 0 || s < 0 || alone < 0) return state.SkipWithError("transfer failed");
        if (p->velbo) cpu_velbo += static_cast<double>(p->velbo->cpu_ns() - velbo_before) / 1e9;
        if (p->node) cpu_node += static_cast<double>(p->node->cpu_ns() - node_before) / 1e9;
        state.SetIterationTime(s);
        t_proxy += s;
        t_plain += plain;
        t_cipher += alone;
    }
    const uint64_t bytes = transfer_bytes() * static_cast<uint64_t>(state.iterations());
    figure f;
    f.mb_s = mb_s(bytes, t_proxy);
    f.ceiling_mb_s = mb_s(bytes, t_plain);
    if (cipher) f.cipher_mb_s = mb_s(bytes, t_cipher);
    f.velbo_cpu = cpu_velbo / t_proxy;
    f.node_cpu = cpu_node / t_proxy;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MB/s"] = f.mb_s;
    state.counters["vs_loopback"] = f.mb_s / f.ceiling_mb_s;
    if (cipher) state.counters["vs_cipher"] = f.mb_s / f.cipher_mb_s;
    if (p->velbo) state.counters["velbo_cpu"] = f.velbo_cpu;
    if (p->node) state.counters["node_cpu"] = f.node_cpu;
    throughput_runs[name].push_back(f);
}

void BM_Velbo(benchmark::State& state, std::string name, std::string method, std::string obfs, bool via_node,
              direction d, int streams) {
    measure(state, name, use(method, obfs, via_node), d, streams);
}

void BM_Dante(benchmark::State& state, std::string name, direction d, int streams) {
    measure(state, name, use_dante(), d, streams);
}

// ---- connection set-up

void BM_ConnectToFirstByte(benchmark::State& state, bool via_node) {
    proxy* p = use("salsa20", "http", true);
    if (!p) return state.SkipWithError("velbo or the node did not start");
    for (auto _ : state) {
        const int fd = open_socks(p->port, via_node, {1, 0}, true);
        char c;
        if (fd < 0 || recv(fd, &c, 1, MSG_WAITALL) != 1) {
            if (fd >= 0) close(fd);
            return state.SkipWithError("connection failed");
        }
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- memory: a velbo of its own for every measurement

// Opens `count` connections, each carrying `burst` bytes up and then down
// (one byte down when 0), and keeps them open; velbo's resident growth per
// connection in KiB.
void measure_memory(benchmark::State& state, const std::string& name, const std::string& method, const std::string& obfs, bool via_node,
                    int count, uint64_t burst) {
    for (auto _ : state) {
        auto p = start_velbo(method, obfs, via_node);
        if (!p) return state.SkipWithError("velbo or the node did not start");
        const long before = p->velbo->resident_kib();
        const transfer_head h = burst ? transfer_head{burst, burst} : transfer_head{1, 0};
        std::vector<int> open;
        for (int i = 0; i < count; ++i) {
            const int fd = open_socks(p->port, via_node, h);
            if (fd < 0 || !send_filler(fd, h.up) || !drain(fd, h.down)) {
                if (fd >= 0) close(fd);
                break;
            }
            open.push_back(fd);
        }
        // Let velbo finish with the last bytes it sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long after = p->velbo->resident_kib();
        for (int fd : open) close(fd);
        if (static_cast<int>(open.size()) != count) return state.SkipWithError("could not open every connection");
        const double per = static_cast<double>(after - before) / count;
        state.counters["KiB/conn"] = per;
        state.counters["velbo_KiB"] = static_cast<double>(after);
        memory_runs[name].push_back(per);
    }
}

// ---- registration and the summary

struct route {
    const char* label;
    const char* method;
    const char* obfs;
    bool via_node;
    bool all_shapes;  // also uploads and 32 streams
};

const route kRoutes[] = {
    {"direct", "none", "none", false, true},
    {"node/salsa20/http", "salsa20", "http", true, true},
    {"node/salsa20/tls", "salsa20", "tls", true, false},
    {"node/salsa20/none", "salsa20", "none", true, false},
    {"node/xchacha20-ietf-poly1305/http", "xchacha20-ietf-poly1305", "http", true, false},
    {"node/xchacha20-ietf-poly1305/tls", "xchacha20-ietf-poly1305", "tls", true, true},
    {"node/xchacha20-ietf-poly1305/none", "xchacha20-ietf-poly1305", "none", true, false},
    {"node/none/http", "none", "http", true, false},
    {"node/none/tls", "none", "tls", true, false},
    {"node/none/none", "none", "none", true, true},
};

struct shape {
    direction d;
    int streams;
    const char* label;
};
const shape kShapes[] = {{direction::down, 1, "down/1"},
                         {direction::up, 1, "up/1"},
                         {direction::down, 32, "down/32"},
                         {direction::up, 32, "up/32"}};

void register_all() {
    for (const route& r : kRoutes)
        for (const shape& s : kShapes) {
            if (!r.all_shapes && s.streams != 1) continue;  // other routes: one stream each way
            const std::string name = "velbo/" + std::string(r.label) + "/" + s.label;
            benchmark::RegisterBenchmark(("Throughput/" + name).c_str(), BM_Velbo, name, std::string(r.method),
                                         std::string(r.obfs), r.via_node, s.d, s.streams)
                ->UseManualTime()
                ->Iterations(iterations())
                ->Unit(benchmark::kMillisecond);
        }
    if (dante_installed())
        for (const shape& s : kShapes) {
            const std::string name = "dante/" + std::string(s.label);
            benchmark::RegisterBenchmark(("Throughput/" + name).c_str(), BM_Dante, name, s.d, s.streams)
                ->UseManualTime()
                ->Iterations(iterations())
                ->Unit(benchmark::kMillisecond);
        }
    benchmark::RegisterBenchmark("ConnectToFirstByte/velbo_direct", BM_ConnectToFirstByte, false)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ConnectToFirstByte/node_salsa20_http", BM_ConnectToFirstByte, true)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    struct memory_case {
        const char* label;
        const char* method;
        const char* obfs;
        bool via_node;
    };
    const memory_case cases[] = {{"direct", "none", "none", false},
                                 {"node_salsa20_http", "salsa20", "http", true},
                                 {"node_xchacha20-ietf-poly1305_tls", "xchacha20-ietf-poly1305", "tls", true}};
    for (const memory_case& c : cases) {
        const std::string idle = std::string("Memory/idle/") + c.label;
        benchmark::RegisterBenchmark(idle.c_str(), [c, idle](benchmark::State& st) {
            measure_memory(st, idle, c.method, c.obfs, c.via_node, open_connections(), 0);
        })->Iterations(1);
        const std::string burst = std::string("Memory/after_1MiB_burst/") + c.label;
        benchmark::RegisterBenchmark(burst.c_str(), [c, burst](benchmark::State& st) {
            measure_memory(st, burst, c.method, c.obfs, c.via_node, open_connections(), kBurst);
        })->Iterations(1);
    }
}

const std::vector<figure>* runs_of(const std::string& name) {
    const auto it = throughput_runs.find(name);
    return it == throughput_runs.end() ? nullptr : &it->second;
}

void print_summary() {
    printf("\nMedians over repetitions; ceilings measured in the same iterations.\n");
    printf("%-52s %9s %9s %7s %9s %7s %8s %6s\n", "transfer", "MB/s", "loopback", "ratio", "cipher", "ratio",
           "per core", "cpu");
    for (const auto& [name, runs] : throughput_runs) {
        const double v = median_of(runs, [](const figure& f) { return f.mb_s; });
        const double ceiling = median_of(runs, [](const figure& f) { return f.ceiling_mb_s; });
        const double ratio = median_of(runs, [](const figure& f) { return f.mb_s / f.ceiling_mb_s; });
        const double cipher = median_of(runs, [](const figure& f) { return f.cipher_mb_s; });
        const double cipher_ratio =
            median_of(runs, [](const figure& f) { return f.cipher_mb_s > 0 ? f.mb_s / f.cipher_mb_s : 0; });
        // velbo's bytes per second of its own processor time against the
        // cipher's: the relay's cost beside the cipher's on one core.
        const double per_core = median_of(runs, [](const figure& f) {
            return f.cipher_mb_s > 0 && f.velbo_cpu > 0 ? f.mb_s / f.velbo_cpu / f.cipher_mb_s : 0;
        });
        const double vcpu = median_of(runs, [](const figure& f) { return f.velbo_cpu; });
        const double ncpu = median_of(runs, [](const figure& f) { return f.node_cpu; });
        printf("%-52s %9.0f %9.0f %7.2f", name.c_str(), v, ceiling, ratio);
        if (cipher > 0)
            printf(" %9.0f %7.2f %8.2f", cipher, cipher_ratio, per_core);
        else
            printf(" %9s %7s %8s", "-", "-", "-");
        if (vcpu > 0) printf(" %6.2f", vcpu);
        if (ncpu > 0) printf("  node %.2f%s", ncpu, ncpu > 0.9 && ncpu > vcpu ? " (node-limited)" : "");
        printf("\n");
    }
    const std::string direct = "velbo/direct/";
    const auto* down = runs_of(direct + "down/1");
    const auto* up = runs_of(direct + "up/1");
    if (down && up)
        printf("\ndirect upload / direct download (one stream): %.2f\n",
               median_of(*up, [](const figure& f) { return f.mb_s; }) /
                   median_of(*down, [](const figure& f) { return f.mb_s; }));
    for (const shape& s : kShapes) {
        const auto* velbo = runs_of(direct + s.label);
        const auto* dante = runs_of(std::string("dante/") + s.label);
        if (!velbo || !dante) continue;
        // Each against its own ceiling first, so that the two runs' loopback
        // figures cancel out.
        const double v = median_of(*velbo, [](const figure& f) { return f.mb_s / f.ceiling_mb_s; });
        const double d = median_of(*dante, [](const figure& f) { return f.mb_s / f.ceiling_mb_s; });
        printf("velbo direct / dante, %-8s %.2f  (velbo %.2f, dante %.2f of loopback)\n", s.label, v / d, v, d);
    }
    if (!dante_installed()) printf("dante-server not installed: no comparison with it\n");
    for (const auto& [name, runs] : memory_runs)
        printf("%-52s %7.1f KiB per connection\n", name.c_str(), median(runs));
}

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    use_fixed_ports(enter_private_network_namespace(&why));
    signal(SIGPIPE, SIG_IGN);
    rlimit lim{};  // the client ends of the open connections and the source's ends
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    source_port();
    bench_smoke::take_flag(argc, argv);
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    benchmark::Shutdown();
    return 0;
}
