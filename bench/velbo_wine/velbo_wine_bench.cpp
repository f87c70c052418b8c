// velbo.exe under Wine beside the Linux velbo, in one run, every figure next
// to its ceiling (the same transfer over plain loopback) measured in the same
// iteration:
// - throughput of downloads and uploads, one stream and 8 in parallel,
//   direct and through the test node (no cipher, and xchacha20 with tls);
// - connections per second from CONNECT to the first byte, direct;
// - the processor share of the relay (all its threads) and, under Wine, of
//   the wine server, which every waiting socket call goes through;
// - the same for Wine's own loopback copy (wine_loopback_copy.exe, a plain
//   blocking relay), the yardstick of what Wine alone costs a relay.
// velbo.exe's ratio far below the copy's would be velbo's to mend; the rest
// is Wine's. The Windows programs come from the Windows flavour
// (scripts/bench.sh builds them). Everything runs in a network namespace of
// the benchmark's own when one can be made, Wine in a private prefix over the
// project's with a server of its own there. Pin the whole run (e.g.
// taskset -c 2,3) and use --benchmark_repetitions: the summary prints medians.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "key_encoder.h"
#include "net_namespace.h"
#include "smoke.h"
#include "tcp_transfer.h"

namespace {

using namespace tcp_bench;
using namespace std::chrono_literals;

constexpr const char* kKey = "bench key";
// Bytes per measured transfer, over all streams.
uint64_t transfer_bytes() { return bench_smoke::pick<uint64_t>(64u << 20, 1u << 20); }
int iterations() { return bench_smoke::pick(3, 1); }
// Per measured batch of connection set-ups.
int connections() { return bench_smoke::pick(200, 5); }
// Wine starts programs slowly, the first in a fresh server most of all.
constexpr auto kWineStart = 90s;

// ---- Wine

// The run goes on under scripts/wine-run-private-net.sh --linux: a private
// prefix over the project's, whose wine server starts with the first Windows
// program inside the namespace the benchmark makes (one outside it would make
// the programs' sockets there).
void rerun_with_private_prefix(char** argv) {
    if (getenv("PELORIN_PRIVATE_WINEPREFIX")) return;
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<char*> args = {const_cast<char*>(WINE_RUN_PRIVATE_NET), const_cast<char*>("--linux"), self.data()};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    execv(args[0], args.data());
    perror("velbo_wine_bench: " WINE_RUN_PRIVATE_NET);
    exit(1);
}

// Processor seconds of all of a process's threads.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.substr(end + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // utime and stime: the 14th and 15th fields, the 12th and 13th after the name
    if (fields.size() < 13) return 0;
    return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The wine server of the prefix in use: every Windows socket call that waits
// goes through it, so its processor share is part of what Wine costs. 0 when
// none is found.
pid_t wine_server_pid() {
    const char* prefix = getenv("PELORIN_WINEPREFIX");
    const std::string wanted = std::string("WINEPREFIX=") + (prefix ? prefix : WINE_PREFIX);
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(e.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command.rfind("wineserver", 0) != 0) continue;
        std::ifstream env(e.path() / "environ");
        for (std::string entry; std::getline(env, entry, '\0');)
            if (entry == wanted) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// ---- the relays under test

enum class program { velbo, velbo_exe, wine_copy };

struct route {
    const char* label;
    const char* method;
    const char* obfs;
    bool via_node;
};

const route kDirect = {"direct", "none", "none", false};
const route kRoutes[] = {kDirect,
                         {"node/none/none", "none", "none", true},
                         {"node/xchacha20-ietf-poly1305/tls", "xchacha20-ietf-poly1305", "tls", true}};

struct relay {
    program what = program::velbo;
    std::string route_label;
    bool via_node = false;
    uint16_t port = 0;
    std::unique_ptr<child> node;
    std::unique_ptr<child> process;
    pid_t wine_server = 0;

    opener open() const {
        const uint16_t p = port;
        if (what == program::wine_copy) return [p](const transfer_head& h) { return open_relayed(p, h); };
        const bool name = via_node;
        return [p, name](const transfer_head& h) { return open_socks(p, name, h); };
    }
};

std::string label_of(program what) {
    switch (what) {
        case program::velbo: return "velbo";
        case program::velbo_exe: return "velbo.exe";
        case program::wine_copy: return "wine_copy";
    }
    return "";
}

std::unique_ptr<relay> start_relay(program what, const route& r) {
    auto p = std::make_unique<relay>();
    p->what = what;
    p->route_label = r.label;
    p->via_node = r.via_node;
    p->port = next_port();
    if (what == program::wine_copy) {
        p->process = std::make_unique<child>(
            std::vector<std::string>{WINE_RUN, WINE_LOOPBACK_COPY, std::to_string(p->port), std::to_string(source_port())},
            SIGINT);
        if (!wait_accepting(p->port, kWineStart)) return nullptr;
        p->wine_server = wine_server_pid();
        return p;
    }
    const uint16_t node_port = next_port();
    std::vector<std::string> args = {"-s", "127.0.0.1", "-p", std::to_string(node_port), "-b", "127.0.0.1",
                                     "-l", std::to_string(p->port), "-m", r.method, "--obfs", r.obfs,
                                     "--ip-acl-mode", "1", "--host-acl-mode", "1", "--max-duration", "0"};
    if (std::string(r.method) != "none") args.insert(args.end(), {"-k", encode_velbo_key(kKey)});
    if (r.via_node) {
        std::vector<std::string> node_args = {TEST_NODE_BINARY, "--listen", "127.0.0.1:" + std::to_string(node_port),
                                              "--cipher", r.method, "--obfs", r.obfs, "--map", "bench.test=127.0.0.1"};
        if (std::string(r.method) != "none") node_args.insert(node_args.end(), {"--key", kKey});
        p->node = std::make_unique<child>(node_args);
        if (!wait_accepting(node_port)) return nullptr;
    }
    if (what == program::velbo) {
        args.insert(args.begin(), VELBO_BINARY);
        p->process = std::make_unique<child>(args);
        return wait_accepting(p->port) ? std::move(p) : nullptr;
    }
    args.insert(args.begin(), {WINE_RUN, VELBO_WINDOWS_BINARY});
    p->process = std::make_unique<child>(args, SIGINT);  // Wine hands SIGINT on as Ctrl+C
    if (!wait_accepting(p->port, kWineStart)) return nullptr;
    p->wine_server = wine_server_pid();
    return p;
}

// One relay at a time; asking for another stops the previous one. The
// benchmarks are registered so that each relay serves a run of them.
std::unique_ptr<relay> current;

relay* use(program what, const route& r) {
    if (current && current->what == what && current->route_label == r.label) return current.get();
    current.reset();
    current = start_relay(what, r);
    return current.get();
}

// ---- figures, per benchmark and repetition, for the summary

struct figure {
    double rate = 0;     // MB/s or connections/s through the relay
    double ceiling = 0;  // the same over plain loopback
    double cpu = 0;      // the relay process's processor share (all its threads)
    double server_cpu = 0;  // the wine server's, for the Windows programs
};

// Processor seconds of a relay and of its wine server, sampled around a measurement.
struct cpu_meter {
    const relay& r;
    double relay_seconds = 0, server_seconds = 0;
    double relay_before = 0, server_before = 0;

    void start() {
        relay_before = process_cpu_seconds(r.process->pid());
        server_before = r.wine_server ? process_cpu_seconds(r.wine_server) : 0;
    }
    void stop() {
        relay_seconds += process_cpu_seconds(r.process->pid()) - relay_before;
        if (r.wine_server) server_seconds += process_cpu_seconds(r.wine_server) - server_before;
    }
};

std::map<std::string, std::vector<figure>> runs;

template <class F>
double median_of(const std::vector<figure>& v, F field) {
    std::vector<double> values;
    for (const figure& f : v) values.push_back(field(f));
    return median(values);
}

void record(benchmark::State& state, const std::string& name, const figure& f) {
    state.counters["rate"] = f.rate;
    state.counters["vs_loopback"] = f.rate / f.ceiling;
    state.counters["cpu"] = f.cpu;
    if (f.server_cpu > 0) state.counters["server_cpu"] = f.server_cpu;
    runs[name].push_back(f);
}

void BM_Throughput(benchmark::State& state, const std::string& name, program what, route r, direction d,
                   int streams) {
    relay* p = use(what, r);
    if (!p) return state.SkipWithError("the relay did not start (scripts/bench.sh builds the Windows programs)");
    const opener through = p->open();
    double t_relay = 0, t_plain = 0;
    cpu_meter cpu{*p};
    for (auto _ : state) {
        const double plain = timed_transfer(open_plain, d, streams, transfer_bytes());
        cpu.start();
        const double s = timed_transfer(through, d, streams, transfer_bytes());
        cpu.stop();
        if (plain < 0 || s < 0) return state.SkipWithError("transfer failed");
        state.SetIterationTime(s);
        t_relay += s;
        t_plain += plain;
    }
    const uint64_t bytes = transfer_bytes() * static_cast<uint64_t>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    record(state, name, {mb_s(bytes, t_relay), mb_s(bytes, t_plain), cpu.relay_seconds / t_relay, cpu.server_seconds / t_relay});
}

void BM_Connections(benchmark::State& state, const std::string& name, program what) {
    relay* p = use(what, kDirect);
    if (!p) return state.SkipWithError("the relay did not start (scripts/bench.sh builds the Windows programs)");
    // CONNECT and the head at once, as a browser's next request would.
    const opener through = what == program::wine_copy ? p->open() : [port = p->port](const transfer_head& h) {
        return open_socks(port, false, h, true);
    };
    double t_relay = 0, t_plain = 0;
    cpu_meter cpu{*p};
    for (auto _ : state) {
        const double plain = timed_connections(open_plain, connections());
        cpu.start();
        const double s = timed_connections(through, connections());
        cpu.stop();
        if (plain < 0 || s < 0) return state.SkipWithError("a connection failed");
        state.SetIterationTime(s);
        t_relay += s;
        t_plain += plain;
    }
    const double n = static_cast<double>(connections()) * static_cast<double>(state.iterations());
    record(state, name, {n / t_relay, n / t_plain, cpu.relay_seconds / t_relay, cpu.server_seconds / t_relay});
}

// ---- registration and the summary

struct shape {
    direction d;
    int streams;
    const char* label;
};
const shape kShapes[] = {{direction::down, 1, "down/1"}, {direction::up, 1, "up/1"}, {direction::down, 8, "down/8"}};

std::string throughput_name(program what, const char* route_label, const char* shape_label) {
    return "Throughput/" + label_of(what) + "/" + route_label + "/" + shape_label;
}

void register_one(const std::string& name, std::function<void(benchmark::State&)> body) {
    benchmark::RegisterBenchmark(name.c_str(), std::move(body))
        ->UseManualTime()
        ->Iterations(iterations())
        ->Unit(benchmark::kMillisecond);
}

void register_all() {
    for (const shape& s : kShapes) {
        const std::string name = throughput_name(program::wine_copy, "direct", s.label);
        register_one(name, [=](benchmark::State& st) { BM_Throughput(st, name, program::wine_copy, kDirect, s.d, s.streams); });
    }
    register_one("Connections/wine_copy", [](benchmark::State& st) { BM_Connections(st, "Connections/wine_copy", program::wine_copy); });
    for (const route& r : kRoutes)
        for (program what : {program::velbo, program::velbo_exe}) {
            for (const shape& s : kShapes) {
                const std::string name = throughput_name(what, r.label, s.label);
                register_one(name, [=](benchmark::State& st) { BM_Throughput(st, name, what, r, s.d, s.streams); });
            }
            if (r.via_node) continue;
            const std::string name = "Connections/" + label_of(what);
            register_one(name, [=](benchmark::State& st) { BM_Connections(st, name, what); });
        }
}

double ratio_of(const std::string& name) {
    const auto it = runs.find(name);
    if (it == runs.end()) return 0;
    return median_of(it->second, [](const figure& f) { return f.rate / f.ceiling; });
}

void print_summary() {
    printf("\nMedians over repetitions; each ceiling (plain loopback) measured in the same iterations.\n");
    printf("%-58s %10s %10s %7s %6s %7s\n", "figure (MB/s, or connections/s)", "relay", "loopback", "ratio", "cpu",
           "server");
    for (const auto& [name, v] : runs) {
        printf("%-58s %10.0f %10.0f %7.3f %6.2f", name.c_str(), median_of(v, [](const figure& f) { return f.rate; }),
               median_of(v, [](const figure& f) { return f.ceiling; }), ratio_of(name),
               median_of(v, [](const figure& f) { return f.cpu; }));
        const double server = median_of(v, [](const figure& f) { return f.server_cpu; });
        if (server > 0) printf(" %7.2f", server);
        printf("\n");
    }
    printf("\nRatios to the ceiling: velbo.exe beside the Linux velbo and Wine's own copy (direct);\n"
           "\"exe / copy\" near 1 leaves Wine's overhead alone, far below it would be velbo.exe's own:\n");
    printf("%-46s %9s %9s %9s %11s\n", "", "velbo", "velbo.exe", "wine_copy", "exe / copy");
    auto row = [](const std::string& label, const std::string& velbo, const std::string& exe, const std::string& copy) {
        const double v = ratio_of(velbo), e = ratio_of(exe), c = ratio_of(copy);
        if (v == 0 && e == 0) return;
        printf("%-46s %9.3f %9.3f %9.3f %11.2f\n", label.c_str(), v, e, c, c > 0 ? e / c : 0);
    };
    for (const route& r : kRoutes)
        for (const shape& s : kShapes)
            row(std::string(r.label) + "/" + s.label, throughput_name(program::velbo, r.label, s.label),
                throughput_name(program::velbo_exe, r.label, s.label),
                throughput_name(program::wine_copy, "direct", s.label));
    row("connections", "Connections/velbo", "Connections/velbo.exe", "Connections/wine_copy");
}

}  // namespace

int main(int argc, char** argv) {
    rerun_with_private_prefix(argv);
    std::string why;
    const bool in_namespace = enter_private_network_namespace(&why);
    use_fixed_ports(in_namespace);
    if (!in_namespace) fprintf(stderr, "no network namespace of the benchmark's own (%s): free ports\n", why.c_str());
    signal(SIGPIPE, SIG_IGN);
    source_port();
    bench_smoke::take_flag(argc, argv);
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    current.reset();
    print_summary();
    benchmark::Shutdown();
    return 0;
}
