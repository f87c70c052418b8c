// Loading a rule list of 100,000 host and 8,000 IP rules, step by step, its
// peak memory, and the lookups every connection pays for.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "acl/acl_decide.h"
#include "acl/acl_list_file.h"
#include "acl/acl_load.h"
#include "acl/acl_rule_fields.h"
#include "acl/geoip_acl.h"
#include "acl/host_acl.h"
#include "acl/ip_acl.h"
#include "smoke.h"

namespace {

// The fixtures: the shipped lists' size, or a hundredth of it in a smoke run.
std::string fixture(const char* name) { return BENCH_DIR + bench_smoke::pick<std::string>("/", "/smoke/") + name; }
const char* const kPassword = "cn.acl.20260108";
std::string list_path() { return fixture(kPassword); }
std::string geo_path() { return fixture("bench_geo.mmdb"); }

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> plain_lines() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(fixture("bench_rules.txt")));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

void clear_stores() {
    host_acl_free();
    acl_groups_free();
    ip_acl_init();
}

void load_stores(benchmark::State& state) {
    clear_stores();
    if (vq_secure_acl_init(list_path().c_str(), kPassword) != 0 || vq_ipgeo_acl_init(geo_path().c_str()) != 0)
        state.SkipWithError("fixtures did not load");
}

std::vector<uint8_t> decrypted_list() {
    const std::string file = read_file(list_path());
    std::vector<uint8_t> data(file.begin(), file.end());
    acl_list_key key;
    acl_list_derive_key(kPassword, &key);
    const long n = acl_list_decrypt(data, key);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
}

// --- load, step by step ---

long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
    return -1;
}

size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// In a child process, so that nothing loaded before counts, and registered
// first, before the other benchmarks grow the heap: the growth of the peak
// resident set during one load, and the heap the stores keep.
void BM_LoadPeakMemory(benchmark::State& state) {
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) state.SkipWithError("pipe");
        const pid_t pid = fork();
        if (pid == 0) {
            clear_stores();
            malloc_trim(0);
            std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
            const long rss_before = status_kib("VmHWM:");
            const size_t heap_before = heap_in_use();
            const int rc = vq_secure_acl_init(list_path().c_str(), kPassword);
            long out[3] = {rc, status_kib("VmHWM:") - rss_before,
                           static_cast<long>((heap_in_use() - heap_before) / 1024)};
            if (write(fds[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) _exit(2);
            _exit(0);
        }
        close(fds[1]);
        long in[3] = {-1, 0, 0};
        const bool got = read(fds[0], in, sizeof in) == static_cast<ssize_t>(sizeof in);
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        if (!got || in[0] != 0) state.SkipWithError("load in the child failed");
        state.counters["peak_rss_growth_KiB"] = static_cast<double>(in[1]);
        state.counters["retained_heap_KiB"] = static_cast<double>(in[2]);
    }
    state.counters["list_file_KiB"] = static_cast<double>(read_file(list_path()).size() / 1024);
    state.counters["ip_table_KiB"] = (kIpAclHeads * 2.0 + kIpAclEntries * sizeof(ip_acl_entry)) / 1024;
}
BENCHMARK(BM_LoadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LoadKeyDerivation(benchmark::State& state) {
    acl_list_key key;
    for (auto _ : state) benchmark::DoNotOptimize(acl_list_derive_key(kPassword, &key));
}
BENCHMARK(BM_LoadKeyDerivation)->Unit(benchmark::kMicrosecond);

void BM_LoadDecryption(benchmark::State& state) {
    const std::string file = read_file(list_path());
    std::vector<uint8_t> work(file.size());
    acl_list_key key;
    acl_list_derive_key(kPassword, &key);
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(work.data(), file.data(), file.size());
        state.ResumeTiming();
        if (acl_list_decrypt(work, key) < 0) state.SkipWithError("decryption failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_LoadDecryption)->Unit(benchmark::kMillisecond);

void BM_LoadInflation(benchmark::State& state) {
    const std::vector<uint8_t> plain = decrypted_list();
    size_t lines = 0;
    const auto count = [](const char*, int, void* user) {
        ++*static_cast<size_t*>(user);
        return 0;
    };
    for (auto _ : state) {
        if (acl_list_inflate_lines(plain, count, &lines) != 0) state.SkipWithError("inflation failed");
    }
    state.counters["lines"] = static_cast<double>(lines / state.iterations());
}
BENCHMARK(BM_LoadInflation)->Unit(benchmark::kMillisecond);

void BM_LoadParsing(benchmark::State& state) {
    const std::vector<std::string> lines = plain_lines();
    for (auto _ : state) {
        state.PauseTiming();
        clear_stores();
        state.ResumeTiming();
        host_acl_create();
        for (const auto& l : lines) acl_line_cb(l.data(), static_cast<int>(l.size()), nullptr);
        host_acl_shrink();
    }
    clear_stores();
}
BENCHMARK(BM_LoadParsing)->Unit(benchmark::kMillisecond);

void BM_LoadWhole(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        clear_stores();
        state.ResumeTiming();
        if (vq_secure_acl_init(list_path().c_str(), kPassword) != 0) state.SkipWithError("load failed");
    }
    clear_stores();
}
BENCHMARK(BM_LoadWhole)->Unit(benchmark::kMillisecond);


// --- lookups ---

// Names that the host rules match, one per rule, and names they do not.
struct host_queries {
    std::vector<std::string> hits, misses;
    host_queries() {
        for (const auto& l : plain_lines()) {
            if (l[0] != '$') continue;
            std::string name = l.substr(1, l.find_first_of(":?") - 1);
            if (name.rfind("*.", 0) == 0)
                name = "www" + name.substr(1);
            else if (name[0] == '*')
                name = "my" + name.substr(1);
            hits.push_back(name);
        }
        std::mt19937 rng(7);
        for (size_t i = 0; i < 4096; ++i) misses.push_back("host" + std::to_string(rng()) + ".unlisted-example.com");
    }
};

const host_queries& hosts() {
    static const host_queries q;
    return q;
}

void BM_HostMatch(benchmark::State& state) {
    load_stores(state);
    const auto& names = state.range(0) ? hosts().hits : hosts().misses;
    size_t i = 0, matched = 0;
    for (auto _ : state) {
        const std::string& n = names[i++ % names.size()];
        matched += host_acl_match(n.data(), n.size()) >= 0;
    }
    state.counters["matched_share"] = static_cast<double>(matched) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HostMatch)->ArgName("hit")->Arg(1)->Arg(0);

std::vector<uint32_t> random_addresses(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> out;
    while (out.size() < n) {
        const uint32_t a = rng();
        const uint32_t first = a >> 24;
        if (first == 0 || first == 10 || first == 127 || first >= 224) continue;
        out.push_back(htonl(a));
    }
    return out;
}

// IP lookups: addresses inside listed networks (/32 rules aside), or random ones.
void BM_IpLookup(benchmark::State& state) {
    load_stores(state);
    std::vector<uint32_t> addrs;
    if (state.range(0)) {
        for (const auto& l : plain_lines()) {
            if (l[0] < '0' || l[0] > '9') continue;
            uint8_t b[4] = {};
            unsigned p[4] = {};
            if (sscanf(l.c_str(), "%u.%u.%u.%u", &p[0], &p[1], &p[2], &p[3]) != 4) continue;
            for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(p[k]);
            uint32_t a;
            memcpy(&a, b, 4);
            addrs.push_back(a);
        }
    } else {
        addrs = random_addresses(4096, 11);
    }
    size_t i = 0, matched = 0;
    for (auto _ : state) matched += ip_acl_lookup(addrs[i++ % addrs.size()]) >= 0;
    state.counters["matched_share"] = static_cast<double>(matched) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IpLookup)->ArgName("hit")->Arg(1)->Arg(0);

void BM_GeoIpAction(benchmark::State& state) {
    load_stores(state);
    std::vector<sockaddr_in> addrs;
    for (uint32_t a : random_addresses(4096, 13)) addrs.push_back({.sin_family = AF_INET, .sin_port = 0, .sin_addr = {a}, .sin_zero = {}});
    size_t i = 0, in_db = 0;
    for (auto _ : state) in_db += vq_ipgeo_acl_action(reinterpret_cast<const sockaddr*>(&addrs[i++ % addrs.size()])) == 0;
    state.counters["in_db_share"] = static_cast<double>(in_db) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GeoIpAction);

// A whole decision under the modes (1, 3): a domain name (host rules), or a
// random public IPv4 address (IP rules, then GeoIP).
void BM_AclDecide(benchmark::State& state) {
    load_stores(state);
    const bool names = state.range(0) == 0;
    std::vector<sockaddr_in> addrs;
    for (uint32_t a : random_addresses(4096, 17)) addrs.push_back({.sin_family = AF_INET, .sin_port = 0, .sin_addr = {a}, .sin_zero = {}});
    std::vector<std::string> hosts_mixed;
    for (size_t k = 0; k < 4096; ++k) hosts_mixed.push_back(k % 2 ? hosts().hits[k * 13 % hosts().hits.size()] : hosts().misses[k]);
    const sockaddr_in no_address{};
    size_t i = 0;
    for (auto _ : state) {
        acl_query q{.addr_type = names ? kAclAddrDomain : kAclAddrIpv4, .port = 443, .ip_mode = 3, .host_mode = 1};
        if (names) {
            const std::string& h = hosts_mixed[i % hosts_mixed.size()];
            q.host = h.data();
            q.host_len = static_cast<int32_t>(h.size());
            q.addr = reinterpret_cast<const sockaddr*>(&no_address);
        } else {
            q.addr = reinterpret_cast<const sockaddr*>(&addrs[i % addrs.size()]);
        }
        ++i;
        acl_result r;
        acl_decide(&q, &r);
        acl_route_flags(&r);
        benchmark::DoNotOptimize(r.verdict);
    }
}
BENCHMARK(BM_AclDecide)->ArgName("ipv4")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) { return bench_smoke::plain_main(argc, argv); }
