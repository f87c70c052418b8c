// vq_bridge_core's packet engine: packets per second through the one-packet
// function (no driver copies: sends go nowhere), each beside its ceiling, the
// same packet re-injected unchanged without the engine, timed in the same
// loop. Counters: engine_pps, ceiling_pps and ratio (engine / ceiling).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "engine/connection_table.h"
#include "engine/engine_context.h"
#include "engine/verdict_sets.h"
#include "owner/owner_lookup.h"
#include "policy/rule_list.h"
#include "testing/discard_driver.h"
#include "testing/fake_owner_tables.h"
#include "testing/packet_builder.h"
#include "vq_bridge_core.h"

namespace {

using namespace vqb;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t app = 2000;
constexpr int batch = 256;

struct engine_fixture {
    engine_fixture() {
        set_owner_tables(&tables);
        tables.paths = {{app, "C:\\Apps\\app.exe"}};
        config = VQBridge_AddProxyConfig(1, "127.0.0.1", 11500);
        rule = VQBridge_AddRule("app.exe", "*", "*", 2, 0, config);
    }
    ~engine_fixture() {
        free_all_rules();
        VQBridge_DeleteProxyConfig(config);
        clear_connections();
        clear_all_verdicts();
        pid_cache_clear();
        process_name_cache_clear();
        set_owner_tables(nullptr);
    }
    fake_owner_tables tables;
    discard_driver driver;
    uint32_t config = 0;
    uint32_t rule = 0;
};

packet_spec tcp_packet(uint16_t sport, uint16_t dport, uint8_t flags) {
    packet_spec s;
    s.source_port = sport;
    s.destination_port = dport;
    s.flags = flags;
    s.payload.assign(64, 0xab);
    return s;
}

// Runs `batch` packets through the engine, then `batch` through the ceiling,
// until the benchmark stops; both start from a fresh copy of the template.
void measure(benchmark::State& state, engine_fixture& f, const std::vector<uint8_t>& packet, bool outbound,
             uint32_t pid) {
    const engine_context context{f.driver, &f.driver};
    std::vector<uint8_t> buffer(packet.size());
    divert_address address;
    clock_type::duration engine{}, ceiling{};
    int64_t packets = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        for (int i = 0; i < batch; ++i) {
            std::memcpy(buffer.data(), packet.data(), packet.size());
            address.set_outbound(outbound);
            address.process_id = pid;
            handle_packet(context, buffer, address);
        }
        const auto t1 = clock_type::now();
        for (int i = 0; i < batch; ++i) {
            std::memcpy(buffer.data(), packet.data(), packet.size());
            address.set_outbound(outbound);
            address.process_id = pid;
            context.pass(buffer, address);
        }
        const auto t2 = clock_type::now();
        engine += t1 - t0;
        ceiling += t2 - t1;
        packets += batch;
    }
    const double engine_s = std::chrono::duration<double>(engine).count();
    const double ceiling_s = std::chrono::duration<double>(ceiling).count();
    state.counters["engine_pps"] = static_cast<double>(packets) / engine_s;
    state.counters["ceiling_pps"] = static_cast<double>(packets) / ceiling_s;
    state.counters["ratio"] = ceiling_s / engine_s;
}

// An established direct flow: one bit test and the pass.
void BM_EstablishedPass(benchmark::State& state) {
    engine_fixture f;
    record_direct(transport::tcp, 50000);
    measure(state, f, build_packet(tcp_packet(50000, 443, tcp_flag::ack)), true, app);
}
BENCHMARK(BM_EstablishedPass);

// The relay answering a proxied client: table lookup, rewrite, checksums.
void BM_RelayReplyRewrite(benchmark::State& state) {
    engine_fixture f;
    const std::vector<uint8_t> syn = build_packet(tcp_packet(50001, 443, tcp_flag::syn));
    std::vector<uint8_t> first = syn;
    divert_address address;
    address.set_outbound(true);
    address.process_id = app;
    handle_packet(engine_context{f.driver, &f.driver}, first, address);
    measure(state, f, build_packet(tcp_packet(34010, 50001, tcp_flag::ack)), true, 0);
}
BENCHMARK(BM_RelayReplyRewrite);

// A SYN decided in full, its owner found in the PID cache (after one lookup).
void BM_SynDecisionOwnerCached(benchmark::State& state) {
    engine_fixture f;
    f.tables.tcp4 = {{fake_owner_tables::v4("10.0.0.2"), 50002, app}};
    measure(state, f, build_packet(tcp_packet(50002, 443, tcp_flag::syn)), true, 0);
}
BENCHMARK(BM_SynDecisionOwnerCached);

// A SYN whose owner no table knows: every packet asks the tables again.
void BM_SynDecisionOwnerMissing(benchmark::State& state) {
    engine_fixture f;
    measure(state, f, build_packet(tcp_packet(50003, 443, tcp_flag::syn)), true, 0);
}
BENCHMARK(BM_SynDecisionOwnerMissing);

}  // namespace

BENCHMARK_MAIN();
