// DNS cache costs: lookups and inserts when every table is full (an insert
// then scans all entries for the least recently used one), and in-place
// answers from the cache.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dns/dns_cache.h"
#include "dns/dns_message.h"
#include "dns_wire_builder.h"
#include "options.h"
#include "smoke.h"

namespace {

std::string name_of(uint32_t i) { return "host" + std::to_string(i) + ".example.com"; }

// Names in a full table; a smoke run fills a few only.
int full() { return bench_smoke::pick(kDnsCacheMaxEntries, 256); }

// A cache holding `names` names with four A answers each.
void fill(int names) {
    dns_cache_free();
    dns_cache_init(nullptr);
    for (int i = 0; i < names; ++i)
        for (uint32_t a = 0; a < 4; ++a)
            dns_cache_add_a(name_of(static_cast<uint32_t>(i)).c_str(), htonl(0x0A000000u + static_cast<uint32_t>(i) * 4 + a + 1), 3600);
}

void BM_LookupFull(benchmark::State& state) {
    fill(full());
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 1024; ++i) names.push_back(name_of(i * 7 % full()));
    dns_lookup_result r;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dns_cache_lookup(names[i++ & 1023].c_str(), kDnsTypeA, &r));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupFull);

void BM_ReverseLookupFull(benchmark::State& state) {
    fill(full());
    dns_reverse_record rec;
    uint32_t i = 0;
    for (auto _ : state) {
        rec.ipv4 = htonl(0x0A000001u + (i++ * 4 % (full() * 4)));
        benchmark::DoNotOptimize(dns_reverse_lookup(&rec));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReverseLookupFull);

// A new name and address into full tables: two eviction scans (names, reverse).
void BM_InsertFull(benchmark::State& state) {
    fill(full());
    uint32_t i = kDnsCacheMaxEntries;
    for (auto _ : state) {
        dns_cache_add_a(name_of(i).c_str(), htonl(0x0B000000u + i), 3600);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertFull);

// The same insert while there is room, for comparison.
void BM_InsertWithRoom(benchmark::State& state) {
    fill(0);
    uint32_t i = 0;
    for (auto _ : state) {
        if (i == kDnsCacheMaxEntries - 1) {
            state.PauseTiming();
            fill(0);
            i = 0;
            state.ResumeTiming();
        }
        dns_cache_add_a(name_of(i).c_str(), htonl(0x0B000000u + i), 3600);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertWithRoom);

// A client's A query (with an OPT record) answered in place from a full cache.
void BM_AnswerCachedQuery(benchmark::State& state) {
    fill(full());
    const dns_wire_builder query = dns_query_message(0x4242, name_of(77), kDnsTypeA, true);
    std::vector<char> block(kDnsAnswerCapacity);
    size_t out_len = 0;
    for (auto _ : state) {
        std::copy(query.bytes().begin(), query.bytes().end(), block.begin());
        const int r = dns_cache_answer_query(block.data(), query.size(), block.size(), &out_len);
        if (r != 1) state.SkipWithError("not answered");
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerCachedQuery);

}  // namespace

int main(int argc, char** argv) { return bench_smoke::plain_main(argc, argv); }
