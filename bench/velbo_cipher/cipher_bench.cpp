// Throughput of velbo's cipher operations in steady state (a direction past
// its IV or salt) at the relay's read size and at the largest AEAD chunk, next
// to libsodium doing the same work, with the our/libsodium ratio printed at the
// end. Every run also counts heap allocations inside the timed loop: steady
// state must make none.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/aead_cipher.h"
#include "crypto/cipher_lanes.h"
#include "crypto/cipher_suite.h"
#include "crypto/poly1305.h"
#include "crypto/stream_cipher.h"
#include "smoke.h"

// Every heap allocation of the process is counted, so the timed loops can be
// checked for allocations: through these, or, where AddressSanitizer owns
// malloc (the test build's smoke run), through its allocation hook.
static size_t g_allocations = 0;
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
static void count_allocation(const volatile void*, size_t) { ++g_allocations; }
static void ignore_free(const volatile void*) {}
static const int g_allocation_hook = __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free);
#else
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}
extern "C" void* malloc(size_t n) {
    ++g_allocations;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    ++g_allocations;
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
    ++g_allocations;
    return __libc_realloc(p, n);
}
#endif

namespace {

constexpr size_t kSizes[] = {2048, 16383};

enum class op { stream_encrypt, stream_decrypt, aead_encrypt, aead_decrypt, poly1305 };
const char* op_name(op o) {
    switch (o) {
        case op::stream_encrypt: return "stream_encrypt";
        case op::stream_decrypt: return "stream_decrypt";
        case op::aead_encrypt: return "aead_encrypt";
        case op::aead_decrypt: return "aead_decrypt";
        case op::poly1305: return "poly1305";
    }
    return "";
}

struct alloc_probe {
    size_t start = g_allocations;
    void report(benchmark::State& state) const {
        state.counters["allocs"] = static_cast<double>(g_allocations - start);
    }
};

// The authenticator alone, one tag over n bytes (four blocks at a time with
// the wide kernels).
void bm_velbo_poly1305(benchmark::State& state, size_t n) {
    std::vector<uint8_t> m(n, 'x');
    uint8_t key[32] = {1}, tag[16];
    alloc_probe probe;
    for (auto _ : state) {
        poly1305_mac(tag, m.data(), n, key);
        benchmark::DoNotOptimize(tag);
    }
    probe.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// One of velbo's operations through the suite's slots.
void bm_velbo(benchmark::State& state, op o, size_t n, bool wide) {
    set_lanes_wide_for_testing(wide);
    if (o == op::poly1305) {
        bm_velbo_poly1305(state, n);
        set_lanes_wide_for_testing(true);
        return;
    }
    const bool aead = o == op::aead_encrypt || o == op::aead_decrypt;
    cipher_suite* s = crypto_init("benchmark", aead ? "xchacha20-ietf-poly1305" : "salsa20");
    byte_buffer buf{};
    buffer_alloc(&buf, 2 * 16384 + 256, 0);
    std::vector<char> data(n, 'x');
    cipher_state enc, dec;
    s->ctx_init(s->params, &enc, true);
    s->ctx_init(s->params, &dec, false);

    // Past the IV or salt; for decryption, one direction's first chunk whose
    // nonce is rewound before every open.
    memcpy(buf.data, data.data(), n);
    buf.len = static_cast<int32_t>(n);
    s->encrypt(&buf, &enc, buf.capacity);
    std::vector<char> first(buf.data, buf.data + buf.len);
    s->decrypt(&buf, &dec, buf.capacity);
    const size_t header = aead ? 32 : 8;
    std::vector<char> chunk(first.begin() + static_cast<long>(header), first.end());
    uint8_t rewound[32];
    memcpy(rewound, dec.nonce, sizeof rewound);
    if (aead) memset(rewound, 0, 24);

    alloc_probe probe;
    for (auto _ : state) {
        switch (o) {
            case op::stream_encrypt:
            case op::aead_encrypt:
                buf.idx = 0;
                buf.len = static_cast<int32_t>(n);
                s->encrypt(&buf, &enc, buf.capacity);
                break;
            case op::stream_decrypt:
                buf.idx = 0;
                buf.len = static_cast<int32_t>(n);
                s->decrypt(&buf, &dec, buf.capacity);
                break;
            case op::aead_decrypt:
                memcpy(dec.nonce, rewound, 24);
                memcpy(buf.data, chunk.data(), chunk.size());
                buf.idx = 0;
                buf.len = static_cast<int32_t>(chunk.size());
                s->decrypt(&buf, &dec, buf.capacity);
                break;
            case op::poly1305: break;  // bm_velbo_poly1305
        }
        benchmark::DoNotOptimize(buf.data);
    }
    probe.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    if (buf.len != static_cast<int32_t>(o == op::aead_encrypt ? n + 34 : n)) state.SkipWithError("wrong length");
    s->ctx_release(&enc);
    s->ctx_release(&dec);
    buffer_free(&buf);
    crypto_free(s);
    set_lanes_wide_for_testing(true);
}

// libsodium doing the same work: the key stream over n bytes, or one chunk's
// two seals (length and payload) or two opens.
void bm_sodium(benchmark::State& state, op o, size_t n) {
    uint8_t key[32], nonce[24] = {};
    randombytes_buf(key, sizeof key);
    std::vector<uint8_t> buf(n + 64, 'x'), len_sealed(18);
    uint64_t block = 0;
    const uint8_t len_field[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    crypto_aead_xchacha20poly1305_ietf_encrypt(len_sealed.data(), nullptr, len_field, 2, nullptr, 0, nullptr, nonce,
                                               key);
    std::vector<uint8_t> sealed(n + 16);
    sodium_increment(nonce, 24);
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, buf.data(), n, nullptr, 0, nullptr, nonce, key);
    alloc_probe probe;
    for (auto _ : state) {
        switch (o) {
            case op::stream_encrypt:
            case op::stream_decrypt:
                crypto_stream_salsa20_xor_ic(buf.data(), buf.data(), n, nonce, block, key);
                block += n / 64;
                break;
            case op::aead_encrypt:
                crypto_aead_xchacha20poly1305_ietf_encrypt(buf.data(), nullptr, len_field, 2, nullptr, 0, nullptr,
                                                           nonce, key);
                sodium_increment(nonce, 24);
                crypto_aead_xchacha20poly1305_ietf_encrypt(buf.data(), nullptr, buf.data(), n, nullptr, 0, nullptr,
                                                           nonce, key);
                sodium_increment(nonce, 24);
                break;
            case op::poly1305:
                crypto_onetimeauth_poly1305(buf.data(), buf.data() + 16, n, key);  // the tag lands before the message
                break;
            case op::aead_decrypt: {
                memset(nonce, 0, sizeof nonce);
                uint8_t plain_len[2];
                if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain_len, nullptr, nullptr, len_sealed.data(), 18,
                                                               nullptr, 0, nonce, key) != 0)
                    state.SkipWithError("length did not open");
                sodium_increment(nonce, 24);
                if (crypto_aead_xchacha20poly1305_ietf_decrypt(buf.data(), nullptr, nullptr, sealed.data(),
                                                               sealed.size(), nullptr, 0, nonce, key) != 0)
                    state.SkipWithError("payload did not open");
                break;
            }
        }
        benchmark::DoNotOptimize(buf.data());
    }
    probe.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Collects bytes per second by name for the ratio table: the median over
// --benchmark_repetitions (the reported median, or of the single runs).
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const std::string name = r.run_name.str();
            const bool single = r.run_type == Run::RT_Iteration;
            const auto bps = r.counters.find("bytes_per_second");
            if (bps != r.counters.end()) {
                if (single) samples_[name].push_back(bps->second.value);
                if (r.aggregate_name == "median") medians_[name] = bps->second.value;
            }
            const auto allocs = r.counters.find("allocs");
            if ((single || r.aggregate_name == "mean") && allocs != r.counters.end() && allocs->second.value != 0)
                allocating.push_back(name);
        }
    }
    double rate(const std::string& name) const {
        const auto m = medians_.find(name);
        if (m != medians_.end()) return m->second;
        const auto s = samples_.find(name);
        if (s == samples_.end() || s->second.empty()) return 0;
        std::vector<double> v = s->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::vector<std::string> allocating;

private:
    std::map<std::string, std::vector<double>> samples_;
    std::map<std::string, double> medians_;
};

std::string name(const char* who, op o, size_t n) {
    return std::string(who) + "/" + op_name(o) + "/" + std::to_string(n);
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    bench_smoke::take_flag(argc, argv);
    const bool wide = lanes_wide();
    const op ops[] = {op::stream_encrypt, op::stream_decrypt, op::aead_encrypt, op::aead_decrypt, op::poly1305};
    for (op o : ops) {
        for (size_t n : kSizes) {
            if (wide) benchmark::RegisterBenchmark(name("velbo", o, n).c_str(), bm_velbo, o, n, true);
            benchmark::RegisterBenchmark(name("velbo_portable", o, n).c_str(), bm_velbo, o, n, false);
            benchmark::RegisterBenchmark(name("libsodium", o, n).c_str(), bm_sodium, o, n);
        }
    }
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\n%-16s %6s %14s %14s %14s %8s %10s\n", "operation", "bytes", "velbo MB/s", "portable MB/s",
           "libsodium MB/s", "ratio", "portable");
    for (op o : ops) {
        for (size_t n : kSizes) {
            const double ours = reporter.rate(name("velbo", o, n));
            const double portable = reporter.rate(name("velbo_portable", o, n));
            const double theirs = reporter.rate(name("libsodium", o, n));
            if (theirs <= 0) continue;
            printf("%-16s %6zu %14.0f %14.0f %14.0f %8.2f %10.2f\n", op_name(o), n, ours / 1e6, portable / 1e6,
                   theirs / 1e6, ours / theirs, portable / theirs);
        }
    }
    printf("(ratio: velbo / libsodium with the 8-lane kernels%s; portable: the 4-lane SSE2 kernels)\n",
           wide ? "" : ", not available on this processor");
    for (const std::string& n : reporter.allocating) printf("ALLOCATES in steady state: %s\n", n.c_str());
    if (reporter.allocating.empty()) printf("steady-state allocations: none in any timed loop\n");
    benchmark::Shutdown();
    return reporter.allocating.empty() ? 0 : 1;
}
